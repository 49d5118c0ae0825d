/*
 * Converts thread summaries and whole conversations between JSON and structs. Each toJson writes
 * the keys that its fromJson requires, so the two must change together.
 */
#include "Tavrel/codex/CodexThread.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

CodexThread CodexThread::fromJson(const QJsonObject &object)
{
    return {requireString(object, QStringLiteral("id")), requireString(object, QStringLiteral("title")),
            requireString(object, QStringLiteral("preview"))};
}

QJsonObject CodexThread::toJson() const
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("title"), title}, {QStringLiteral("preview"), preview}};
}

// Keys other than the title and the messages are ignored, so a reply that also carries an "id"
// decodes too. The role is taken as any text, not checked against a list.
CodexRead CodexRead::fromJson(const QJsonObject &object)
{
    CodexRead read;
    read.title = requireString(object, QStringLiteral("title"));
    read.messages = decodeList<Message>(
        requireArray(object, QStringLiteral("messages")), QStringLiteral("messages"), [](const QJsonObject &item) {
            return Message{requireString(item, QStringLiteral("role")), requireString(item, QStringLiteral("text"))};
        });
    return read;
}

QJsonObject CodexRead::toJson() const
{
    return {{QStringLiteral("title"), title},
            {QStringLiteral("messages"), encodeList(messages, [](const Message &m) {
                 return QJsonObject{{QStringLiteral("role"), m.role}, {QStringLiteral("text"), m.text}};
             })}};
}
