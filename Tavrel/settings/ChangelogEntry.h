#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

// One release of the history the application ships: its version (also its
// identity), its day as written ("yyyy-MM-dd"), and its note lines per
// interface language. Decoded only; the application never writes one.
struct ChangelogEntry {
    QString version;
    QString date;
    QMap<QString, QStringList> notes;

    bool operator==(const ChangelogEntry &) const = default;

    // Throws DecodingError: "version", "date" and "notes" (an object of
    // arrays of strings) are required; other members are ignored.
    static ChangelogEntry fromJson(const QJsonObject &object);
};
