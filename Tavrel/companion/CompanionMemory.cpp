/*
 * Converts the memory to and from a JSON object, leaving each message to CompanionMessage. The
 * keys read must stay those written, since a missing one makes loading fail instead of giving an
 * empty field. No length limits are applied here.
 */
#include "Tavrel/companion/CompanionMemory.h"

#include "Tavrel/library/RecordJson.h"

CompanionMemory CompanionMemory::fromJson(const QJsonObject &object)
{
    CompanionMemory memory;
    memory.notes = RecordJson::requireString(object, QStringLiteral("notes"));
    const QJsonArray messages = RecordJson::requireArray(object, QStringLiteral("messages"));
    memory.messages =
        RecordJson::decodeList<CompanionMessage>(messages, QStringLiteral("messages"), &CompanionMessage::fromJson);
    return memory;
}

QJsonObject CompanionMemory::toJson() const
{
    const QJsonArray list =
        RecordJson::encodeList(messages, [](const CompanionMessage &message) { return message.toJson(); });
    return {{QStringLiteral("notes"), notes}, {QStringLiteral("messages"), list}};
}
