/*
 * Converts the shared preferences to and from a JSON object; both directions spell the same five
 * keys, so renaming one in a single method breaks the round trip.
 */
#include "Tavrel/sync/SyncedPreferences.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

SyncedPreferences SyncedPreferences::fromJson(const QJsonObject &object)
{
    // A missing key throws midway, so the caller never receives a partly filled value.
    SyncedPreferences preferences;
    preferences.context = requireString(object, QStringLiteral("context"));
    preferences.instructions = requireString(object, QStringLiteral("instructions"));
    preferences.language = requireString(object, QStringLiteral("language"));
    preferences.permissive = requireBool(object, QStringLiteral("permissive"));
    preferences.temperature = requireNumber(object, QStringLiteral("temperature"));
    return preferences;
}

QJsonObject SyncedPreferences::toJson() const
{
    // QJsonObject sorts its keys, so this order is free.
    return {{QStringLiteral("context"), context},
            {QStringLiteral("instructions"), instructions},
            {QStringLiteral("language"), language},
            {QStringLiteral("permissive"), permissive},
            {QStringLiteral("temperature"), temperature}};
}
