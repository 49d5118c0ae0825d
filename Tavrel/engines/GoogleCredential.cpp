/*
 * Converts a Google sign-in to a JSON record and back. Both directions spell out the same five
 * keys, so a key renamed in one method alone makes saved records fail to decode or lose their
 * refresh token.
 */
#include "Tavrel/engines/GoogleCredential.h"

#include "Tavrel/library/RecordJson.h"

GoogleOAuthCredential GoogleOAuthCredential::fromJson(const QJsonObject &object)
{
    GoogleOAuthCredential credential;
    credential.accessToken = RecordJson::requireString(object, QStringLiteral("accessToken"));
    credential.refreshToken = RecordJson::optionalString(object, QStringLiteral("refreshToken"));
    credential.expiresAt = RecordJson::requireNumber(object, QStringLiteral("expiresAt"));
    credential.project = RecordJson::requireString(object, QStringLiteral("project"));
    credential.clientID = RecordJson::requireString(object, QStringLiteral("clientID"));
    return credential;
}

QJsonObject GoogleOAuthCredential::toJson() const
{
    QJsonObject object{
        {QStringLiteral("accessToken"), accessToken},
        {QStringLiteral("expiresAt"), expiresAt},
        {QStringLiteral("project"), project},
        {QStringLiteral("clientID"), clientID},
    };
    // An optional string has no direct conversion to a JSON value, so this field goes through the
    // helper instead of the list above.
    RecordJson::put(object, QStringLiteral("refreshToken"), refreshToken);
    return object;
}
