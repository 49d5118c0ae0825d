/*
 * Converts the signed feed document to and from JSON; both strings are carried as they stand,
 * without decoding the payload or checking the signature.
 */
#include "Tavrel/updates/TavrelSignedUpdate.h"

#include "Tavrel/library/RecordJson.h"

TavrelSignedUpdate TavrelSignedUpdate::fromJson(const QJsonObject &object)
{
    return {RecordJson::requireString(object, QStringLiteral("payload")),
            RecordJson::requireString(object, QStringLiteral("signature"))};
}

QJsonObject TavrelSignedUpdate::toJson() const
{
    return QJsonObject{{QStringLiteral("payload"), payload}, {QStringLiteral("signature"), signature}};
}
