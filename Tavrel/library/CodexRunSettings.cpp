/*
 * Reads and writes one conversation's Codex choices under the same three keys. Each is optional,
 * so an object holding none of them reads as equal to a default-built CodexRunSettings.
 */
#include "Tavrel/library/CodexRunSettings.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

CodexRunSettings CodexRunSettings::fromJson(const QJsonObject &object)
{
    CodexRunSettings settings;
    settings.model = optionalString(object, QStringLiteral("model"));
    settings.effort = optionalString(object, QStringLiteral("effort"));
    settings.serviceTier = optionalString(object, QStringLiteral("serviceTier"));
    return settings;
}

QJsonObject CodexRunSettings::toJson() const
{
    QJsonObject object;
    put(object, QStringLiteral("model"), model);
    put(object, QStringLiteral("effort"), effort);
    put(object, QStringLiteral("serviceTier"), serviceTier);
    return object;
}
