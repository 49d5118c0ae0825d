#include "Tavrel/library/Library.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace RecordJson;

Library Library::fromJson(const QJsonObject &object)
{
    Library library;
    library.conversations = decodeList<Conversation>(requireArray(object, QStringLiteral("conversations")),
                                                     QStringLiteral("conversations"), &Conversation::fromJson);
    library.projects = decodeList<Project>(requireArray(object, QStringLiteral("projects")), QStringLiteral("projects"),
                                           &Project::fromJson);
    if (const auto agents = optionalArray(object, QStringLiteral("agents")))
        library.agents = decodeList<AgentConfig>(*agents, QStringLiteral("agents"), &AgentConfig::fromJson);
    return library;
}

QJsonObject Library::toJson() const
{
    QJsonObject object{
        {QStringLiteral("conversations"), encodeList(conversations, [](const Conversation &c) { return c.toJson(); })},
        {QStringLiteral("projects"), encodeList(projects, [](const Project &p) { return p.toJson(); })}};
    if (agents)
        object.insert(QStringLiteral("agents"), encodeList(*agents, [](const AgentConfig &a) { return a.toJson(); }));
    return object;
}

namespace {

QJsonDocument parse(const QByteArray &bytes)
{
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QStringLiteral("JSON: %1 (offset %2)").arg(error.errorString()).arg(error.offset));
    return document;
}

} // namespace

Library Library::decode(const QByteArray &bytes)
{
    const QJsonDocument document = parse(bytes);
    if (!document.isObject())
        throw DecodingError(QStringLiteral("library: not an object"));
    return fromJson(document.object());
}

QByteArray Library::encode() const { return QJsonDocument(toJson()).toJson(QJsonDocument::Indented); }

QList<Conversation> Library::decodeConversationArray(const QByteArray &bytes)
{
    const QJsonDocument document = parse(bytes);
    if (!document.isArray())
        throw DecodingError(QStringLiteral("conversations: not an array"));
    return decodeList<Conversation>(document.array(), QStringLiteral("conversations"), &Conversation::fromJson);
}
