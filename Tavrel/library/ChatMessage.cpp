/*
 * Builds messages and converts them to and from JSON. Reading requires the id, role and text and
 * leaves the other fields unset when their keys are absent; writing uses the same keys, so a key
 * changed in one direction must change in the other.
 */
#include "Tavrel/library/ChatMessage.h"

#include "Tavrel/library/RecordDate.h"

#include <cmath>

using namespace RecordJson;

// A message built here has a date, whereas one read from JSON may lack it.
ChatMessage::ChatMessage(QString role, MessageText text, QUuid id)
    : id(id), createdAt(RecordDate::now()), role(std::move(role)), text(std::move(text))
{}

ChatMessage ChatMessage::fromJson(const QJsonObject &object)
{
    // Starting blank avoids generating a random id that the next line would replace.
    ChatMessage message{BlankRecord()};
    message.id = requireUuid(object, QStringLiteral("id"));
    message.createdAt = optionalNumber(object, QStringLiteral("createdAt"));
    message.role = shared(requireString(object, QStringLiteral("role")));
    message.text = requireString(object, QStringLiteral("text"));
    if (auto engine = optionalString(object, QStringLiteral("engine")))
        message.engine = OptionalText::repeated(std::move(*engine));
    if (auto model = optionalString(object, QStringLiteral("model")))
        message.model = OptionalText::repeated(std::move(*model));
    message.automaticModel = optionalBool(object, QStringLiteral("automaticModel"));
    if (auto effort = optionalString(object, QStringLiteral("reasoningEffort")))
        message.reasoningEffort = OptionalText::repeated(std::move(*effort));
    message.routingReason = optionalString(object, QStringLiteral("routingReason"));
    return message;
}

QJsonObject ChatMessage::toJson() const
{
    // JSON has no NaN or infinity, so such a date is refused before anything is built; an absent
    // date passes.
    if (createdAt && !std::isfinite(*createdAt))
        fail(QStringLiteral("createdAt"), "not a finite number");
    QJsonObject object{
        {QStringLiteral("id"), uuidText(id)}, {QStringLiteral("role"), role}, {QStringLiteral("text"), text.toString()}};
    put(object, QStringLiteral("createdAt"), createdAt);
    put(object, QStringLiteral("engine"), engine);
    put(object, QStringLiteral("model"), model);
    put(object, QStringLiteral("automaticModel"), automaticModel);
    put(object, QStringLiteral("reasoningEffort"), reasoningEffort);
    put(object, QStringLiteral("routingReason"), routingReason);
    return object;
}
