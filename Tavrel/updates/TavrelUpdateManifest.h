#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QUrl>

// One release as the signed feed describes it. Every field is required;
// `parse` enforces the bounds.
struct TavrelUpdateManifest {
    qint64 schema = 0;
    QString version;
    qint64 build = 0;
    // The lowest Debian version that runs the release.
    QString minimumSystemVersion;
    // The Debian architecture name of the package (amd64, arm64…).
    QString architecture;
    QUrl url;
    qint64 bytes = 0;
    QString sha256;
    QString publishedAt;
    QMap<QString, QString> notes;

    bool operator==(const TavrelUpdateManifest &) const = default;

    // Throws DecodingError.
    static TavrelUpdateManifest fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
