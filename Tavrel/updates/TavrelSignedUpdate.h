#pragma once

#include <QJsonObject>
#include <QString>

// The feed document: the manifest's bytes in Base64 and the publisher's
// Ed25519 signature over exactly those bytes.
struct TavrelSignedUpdate {
    QString payload;
    QString signature;

    // Throws DecodingError.
    static TavrelSignedUpdate fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
