/*
 * Creates conversations and converts them to and from JSON, handing messages, documents and Codex
 * settings to their own converters. fromJson() and toJson() mirror each other key by key, so a
 * field added to only one of them does not survive a save and reload. The id, title, messages and
 * update time are required; for the other fields, being absent is a state of its own, apart from
 * false or an empty list.
 */
#include "Tavrel/library/Conversation.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"

#include <cmath>

using namespace RecordJson;

// The title is localised once, at creation, and then kept as plain text, so a later change of
// language leaves it alone.
Conversation::Conversation() : id(QUuid::createUuid()), title(L("Nouvelle conversation")), updated(RecordDate::now()) {}

Conversation Conversation::fromJson(const QJsonObject &object)
{
    // Starts without the fresh id, default title and current time of a new conversation, as the
    // stored ones are required just below.
    Conversation c{BlankRecord()};
    c.id = requireUuid(object, QStringLiteral("id"));
    c.title = requireString(object, QStringLiteral("title"));
    // The key goes along with the array because a DecodingError's description names the place that
    // failed, as in "messages[0].role".
    c.messages = decodeList<ChatMessage>(requireArray(object, QStringLiteral("messages")), QStringLiteral("messages"),
                                         &ChatMessage::fromJson);
    c.updated = requireNumber(object, QStringLiteral("updated"));
    c.projectID = optionalUuid(object, QStringLiteral("projectID"));
    c.source = optionalString(object, QStringLiteral("source"));
    c.sourceID = optionalString(object, QStringLiteral("sourceID"));
    c.engine = optionalString(object, QStringLiteral("engine"));
    c.memoryTitles = optionalStringList(object, QStringLiteral("memoryTitles"));
    c.failure = optionalString(object, QStringLiteral("failure"));
    c.duration = optionalNumber(object, QStringLiteral("duration"));
    c.archived = optionalBool(object, QStringLiteral("archived"));
    c.trashedAt = optionalNumber(object, QStringLiteral("trashedAt"));
    c.agentID = optionalUuid(object, QStringLiteral("agentID"));
    c.scheduledTaskID = optionalUuid(object, QStringLiteral("scheduledTaskID"));
    // The stored key differs from the field's name. toJson() writes the same spelling, and
    // changing either would lose the flag in existing records.
    c.pendingComputerApproval = optionalBool(object, QStringLiteral("pendingMacApproval"));
    // An empty object still sets codexSettings, with its three choices unset; only a missing key
    // leaves it absent.
    if (const auto settings = optionalObject(object, QStringLiteral("codexSettings")))
        c.codexSettings = CodexRunSettings::fromJson(*settings);
    c.providerModel = optionalString(object, QStringLiteral("providerModel"));
    if (const auto documents = optionalArray(object, QStringLiteral("documents")))
        c.documents = decodeList<TavrelDocument>(*documents, QStringLiteral("documents"), &TavrelDocument::fromJson);
    c.apiModels = optionalStringMap(object, QStringLiteral("apiModels"));
    c.automaticModels = optionalBoolMap(object, QStringLiteral("automaticModels"));
    c.automaticEngine = optionalBool(object, QStringLiteral("automaticEngine"));
    return c;
}

QJsonObject Conversation::toJson() const
{
    // JSON has no form for these; writing null would make the file unreadable.
    if (duration && !std::isfinite(*duration))
        fail(QStringLiteral("duration"), "not a finite number");
    // Unlike the two optional numbers, this one is always present, so it is tested without a
    // presence check.
    if (!std::isfinite(updated))
        fail(QStringLiteral("updated"), "not a finite number");
    if (trashedAt && !std::isfinite(*trashedAt))
        fail(QStringLiteral("trashedAt"), "not a finite number");
    // The conversation's own numbers are checked by now, but a message whose date is not finite
    // can still throw here, from ChatMessage::toJson(). These four keys are written
    // unconditionally because fromJson() requires them.
    QJsonObject object{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("title"), title},
        {QStringLiteral("messages"), encodeList(messages.list(), [](const ChatMessage &m) { return m.toJson(); })},
        {QStringLiteral("updated"), updated}};
    putUuid(object, QStringLiteral("projectID"), projectID);
    put(object, QStringLiteral("source"), source);
    put(object, QStringLiteral("sourceID"), sourceID);
    put(object, QStringLiteral("engine"), engine);
    // The test is for presence, not content: an empty list is written too, so that it is not read
    // back as absent.
    if (memoryTitles)
        object.insert(QStringLiteral("memoryTitles"), stringArray(*memoryTitles));
    put(object, QStringLiteral("failure"), failure);
    put(object, QStringLiteral("duration"), duration);
    put(object, QStringLiteral("archived"), archived);
    put(object, QStringLiteral("trashedAt"), trashedAt);
    putUuid(object, QStringLiteral("agentID"), agentID);
    putUuid(object, QStringLiteral("scheduledTaskID"), scheduledTaskID);
    put(object, QStringLiteral("pendingMacApproval"), pendingComputerApproval);
    if (codexSettings)
        object.insert(QStringLiteral("codexSettings"), codexSettings->toJson());
    put(object, QStringLiteral("providerModel"), providerModel);
    if (documents)
        object.insert(QStringLiteral("documents"),
                      encodeList(*documents, [](const TavrelDocument &d) { return d.toJson(); }));
    // An empty map likewise gets its key, with an empty object as value.
    if (apiModels) {
        QJsonObject map;
        for (auto it = apiModels->constBegin(); it != apiModels->constEnd(); ++it)
            map.insert(it.key(), it.value());
        object.insert(QStringLiteral("apiModels"), map);
    }
    // Values go in as JSON booleans, where apiModels above holds strings; fromJson() reads each
    // map with the matching helper.
    if (automaticModels) {
        QJsonObject map;
        for (auto it = automaticModels->constBegin(); it != automaticModels->constEnd(); ++it)
            map.insert(it.key(), it.value());
        object.insert(QStringLiteral("automaticModels"), map);
    }
    put(object, QStringLiteral("automaticEngine"), automaticEngine);
    return object;
}
