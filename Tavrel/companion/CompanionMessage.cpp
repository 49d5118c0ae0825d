/*
 * Converts a dialogue message to and from a JSON object of four strings under the same keys, so
 * both directions must change together.
 */
#include "Tavrel/companion/CompanionMessage.h"

#include "Tavrel/library/RecordJson.h"

CompanionMessage CompanionMessage::fromJson(const QJsonObject &object)
{
    CompanionMessage message;
    message.id = RecordJson::requireUuid(object, QStringLiteral("id"));
    // Any string is accepted here: neither this nor engine is compared with a list of known
    // values.
    message.role = RecordJson::requireString(object, QStringLiteral("role"));
    message.text = RecordJson::requireString(object, QStringLiteral("text"));
    message.engine = RecordJson::requireString(object, QStringLiteral("engine"));
    return message;
}

QJsonObject CompanionMessage::toJson() const
{
    return {{QStringLiteral("id"), RecordJson::uuidText(id)},
            {QStringLiteral("role"), role},
            {QStringLiteral("text"), text},
            {QStringLiteral("engine"), engine}};
}
