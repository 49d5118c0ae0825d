#include "Tavrel/transfer/ExportReader.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <numeric>
#include <optional>

namespace {

std::optional<QJsonArray> arrayOfObjects(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (!std::all_of(array.begin(), array.end(), [](const QJsonValue &item) { return item.isObject(); }))
        return std::nullopt;
    return array;
}

bool isConversationRole(const QString &role)
{
    return role == QStringLiteral("user") || role == QStringLiteral("assistant");
}

QJsonObject message(const QString &role, const QString &text)
{
    return QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("text"), text}};
}

double createTime(const QJsonObject &node)
{
    const QJsonValue messageValue = node.value(QStringLiteral("message"));
    if (!messageValue.isObject())
        return 0;
    const QJsonValue time = messageValue.toObject().value(QStringLiteral("create_time"));
    return time.isDouble() ? time.toDouble() : 0;
}

QJsonArray treeMessages(const QJsonObject &candidate, const QJsonObject &mapping)
{
    std::optional<QString> start;
    const QJsonValue current = candidate.value(QStringLiteral("current_node"));
    if (current.isString()) {
        start = current.toString();
    } else {
        double newest = 0;
        for (auto it = mapping.begin(); it != mapping.end(); ++it) {
            const QJsonObject node = it.value().toObject();
            const QJsonValue children = node.value(QStringLiteral("children"));
            const bool leaf = !children.isArray() || children.toArray().isEmpty();
            if (!leaf)
                continue;
            const double time = createTime(node);
            if (!start || time > newest) {
                start = it.key();
                newest = time;
            }
        }
    }
    QList<QJsonObject> chain;
    QSet<QString> visited;
    std::optional<QString> id = start;
    while (id && mapping.contains(*id) && !visited.contains(*id)) {
        visited.insert(*id);
        const QJsonObject node = mapping.value(*id).toObject();
        const QJsonValue messageValue = node.value(QStringLiteral("message"));
        if (messageValue.isObject())
            chain.append(messageValue.toObject());
        const QJsonValue parent = node.value(QStringLiteral("parent"));
        id = parent.isString() ? std::optional<QString>(parent.toString()) : std::nullopt;
    }
    std::reverse(chain.begin(), chain.end());

    QJsonArray messages;
    for (const QJsonObject &entry : chain) {
        const QJsonValue author = entry.value(QStringLiteral("author"));
        const QJsonValue roleValue = author.isObject() ? author.toObject().value(QStringLiteral("role")) : QJsonValue();
        const QString role = roleValue.isString() ? roleValue.toString() : QString();
        if (!isConversationRole(role))
            continue;
        const QJsonValue contentValue = entry.value(QStringLiteral("content"));
        const QJsonObject content = contentValue.isObject() ? contentValue.toObject() : QJsonObject();
        QStringList parts;
        for (const QJsonValue &part : content.value(QStringLiteral("parts")).toArray()) {
            if (part.isString())
                parts.append(part.toString());
        }
        QString text = parts.join(QLatin1Char('\n'));
        if (text.isEmpty()) {
            const QJsonValue fallback = content.value(QStringLiteral("text"));
            text = fallback.isString() ? fallback.toString() : QString();
        }
        if (!text.isEmpty())
            messages.append(message(role, text));
    }
    return messages;
}

QJsonArray flatMessages(const QJsonObject &candidate)
{
    QJsonArray messages;
    const std::optional<QJsonArray> list = arrayOfObjects(candidate.value(QStringLiteral("messages")));
    if (!list)
        return messages;
    for (const QJsonValue &item : *list) {
        const QJsonObject entry = item.toObject();
        const QJsonValue roleValue = entry.value(QStringLiteral("role"));
        const QString role = roleValue.isString() ? roleValue.toString() : QString();
        if (!isConversationRole(role))
            continue;
        const QJsonValue value = entry.contains(QStringLiteral("text")) ? entry.value(QStringLiteral("text"))
                                                                        : entry.value(QStringLiteral("content"));
        if (value.isString() && !value.toString().isEmpty())
            messages.append(message(role, value.toString()));
    }
    return messages;
}

// One conversation of the input as a chat object; none when it holds
// neither a message nor a document.
std::optional<QJsonObject> readCandidate(const QJsonObject &candidate, qsizetype position, const QString &untitled)
{
    const QJsonValue mappingValue = candidate.value(QStringLiteral("mapping"));
    const QJsonObject mapping = mappingValue.toObject();
    const bool tree = mappingValue.isObject() && std::all_of(mapping.begin(), mapping.end(),
                                                             [](const QJsonValue &node) { return node.isObject(); });
    const QJsonArray messages = tree ? treeMessages(candidate, mapping) : flatMessages(candidate);
    const std::optional<QJsonArray> documents = arrayOfObjects(candidate.value(QStringLiteral("documents")));
    if (messages.isEmpty() && !(documents && !documents->isEmpty()))
        return std::nullopt;

    QJsonObject chat;
    const QJsonValue id = candidate.value(QStringLiteral("id"));
    chat.insert(QStringLiteral("id"), id.isString() ? id.toString() : QStringLiteral("export-%1").arg(position));
    const QJsonValue title = candidate.value(QStringLiteral("title"));
    chat.insert(QStringLiteral("title"), title.isString() ? title.toString() : untitled);
    chat.insert(QStringLiteral("messages"), messages);
    const QJsonValue project = candidate.contains(QStringLiteral("projectID"))
                                   ? candidate.value(QStringLiteral("projectID"))
                                   : candidate.value(QStringLiteral("project_id"));
    if (project.isString())
        chat.insert(QStringLiteral("projectID"), project.toString());
    if (documents)
        chat.insert(QStringLiteral("documents"), *documents);
    return chat;
}

// Half the cores: the interface thread and the rest of the machine keep theirs.
QThreadPool &readerThreads()
{
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool();
        created->setMaxThreadCount(std::max(1, QThread::idealThreadCount() / 2));
        return created;
    }();
    return *pool;
}

} // namespace

namespace ExportReader {

QJsonObject decode(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        throw BridgeError(L("Export illisible : %@", parseError.errorString()));

    QJsonArray candidates;
    if (document.isArray()) {
        if (const auto all = arrayOfObjects(document.array()))
            candidates = *all;
    } else {
        const QJsonObject top = document.object();
        if (const auto conversations = arrayOfObjects(top.value(QStringLiteral("conversations"))))
            candidates = *conversations;
        else
            candidates = QJsonArray{top};
    }

    // Conversations are independent: a large export is read on several
    // cores, and joined in input order.
    const QString untitled = L("Conversation importée");
    QList<qsizetype> positions(candidates.size());
    std::iota(positions.begin(), positions.end(), qsizetype(0));
    const QList<std::optional<QJsonObject>> read =
        QtConcurrent::blockingMapped(&readerThreads(), positions, [&candidates, &untitled](qsizetype position) {
            return readCandidate(candidates.at(position).toObject(), position, untitled);
        });
    QJsonArray chats;
    bool fromChatGPT = false;
    for (qsizetype position = 0; position < candidates.size(); ++position) {
        if (candidates.at(position).toObject().contains(QStringLiteral("mapping")))
            fromChatGPT = true;
        if (read.at(position))
            chats.append(*read.at(position));
    }

    QJsonArray projects;
    if (document.isObject()) {
        if (const auto list = arrayOfObjects(document.object().value(QStringLiteral("projects")))) {
            for (const QJsonValue &item : *list) {
                const QJsonObject entry = item.toObject();
                const QJsonValue id = entry.value(QStringLiteral("id"));
                const QJsonValue name = entry.value(QStringLiteral("name"));
                if (!id.isString() || !name.isString())
                    continue;
                const QJsonValue instructions = entry.value(QStringLiteral("instructions"));
                projects.append(QJsonObject{
                    {QStringLiteral("id"), id.toString()},
                    {QStringLiteral("name"), name.toString()},
                    {QStringLiteral("instructions"), instructions.isString() ? instructions.toString() : QString()},
                });
            }
        }
    }

    if (chats.isEmpty() && projects.isEmpty())
        throw BridgeError(L("Aucune conversation ou projet reconnu dans cet export."));
    return QJsonObject{
        {QStringLiteral("conversations"), chats},
        {QStringLiteral("projects"), projects},
        {QStringLiteral("source"), fromChatGPT ? QStringLiteral("ChatGPT") : QStringLiteral("Tavrel")},
    };
}

} // namespace ExportReader
