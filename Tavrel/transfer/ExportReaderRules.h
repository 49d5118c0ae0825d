#pragma once

#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QThreadPool>
#include <QtConcurrent>

#include <array>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

// How an export's conversations, messages and projects are found, written
// once for whichever parser gave the values. `Json` is that parser's side:
// the types Value, Object, Field (an optional Value), Id and Tree, and the
// static functions used below.
namespace ExportReaderRules {

// Thrown by a parser's side that cannot vouch for reading the bytes as the
// document parser does (a key given twice keeps one of them): the bytes are
// then read again by the document parser.
struct Undecided {};

constexpr std::array<std::string_view, 2> topKeys{"conversations", "projects"};
constexpr std::array<std::string_view, 8> candidateKeys{"id",           "title",     "mapping",    "messages",
                                                        "current_node", "projectID", "project_id", "documents"};
constexpr std::array<std::string_view, 3> projectKeys{"id", "name", "instructions"};
constexpr std::array<std::string_view, 3> nodeKeys{"message", "parent", "children"};
constexpr std::array<std::string_view, 3> entryKeys{"author", "content", "create_time"};
constexpr std::array<std::string_view, 1> authorKeys{"role"};
constexpr std::array<std::string_view, 2> contentKeys{"parts", "text"};
constexpr std::array<std::string_view, 3> flatKeys{"role", "text", "content"};

// Shared by every message: most texts of an export are one of these two.
inline const QString *chatRole(std::string_view role)
{
    static const QString user = QStringLiteral("user");
    static const QString assistant = QStringLiteral("assistant");
    if (role == "user")
        return &user;
    if (role == "assistant")
        return &assistant;
    return nullptr;
}

// What one conversation of the input gives.
struct CandidateRead {
    std::optional<ExportArchive::Chat> chat; // its documents decoded only when asked
    std::optional<QJsonArray> documents;     // as written, when not decoded
    bool fromChatGPT = false;
    std::optional<DecodingError> error; // a document of the chat that its record refuses
    bool undecided = false;
};

// What the whole input gives, conversations in input order.
struct ExportRead {
    QList<CandidateRead> conversations;
    QList<ExportArchive::Project> projects;
};

template <typename Json> double createTime(const typename Json::Object &node)
{
    const auto entry = Json::objectIn(Json::members(node, nodeKeys)[0]);
    if (!entry)
        return 0;
    return Json::number(Json::members(*entry, entryKeys)[2]);
}

// Without a current node: the newest leaf, the first in the tree's order
// among equally new ones.
template <typename Json> std::optional<typename Json::Id> newestLeaf(const typename Json::Tree &tree)
{
    std::vector<std::size_t> newest;
    double time = 0;
    for (std::size_t index = 0; index < tree.size(); ++index) {
        if (!Json::isLeaf(Json::members(tree.node(index), nodeKeys)[2]))
            continue;
        const double created = createTime<Json>(tree.node(index));
        if (newest.empty() || created > time) {
            newest.assign(1, index);
            time = created;
        } else if (created == time) {
            newest.push_back(index);
        }
    }
    if (newest.empty())
        return std::nullopt;
    tree.vouchForTies(newest);
    return tree.id(newest.front());
}

template <typename Json>
QList<CodexRead::Message> treeMessages(const typename Json::Field &current, const typename Json::Tree &tree)
{
    using Id = typename Json::Id;
    std::optional<Id> id = Json::isText(current) ? std::optional<Id>(Json::idOf(*current)) : newestLeaf<Json>(tree);
    std::vector<typename Json::Object> chain;
    std::vector<bool> visited(tree.size(), false);
    while (id) {
        const std::optional<std::size_t> index = tree.find(*id);
        if (!index || visited[*index])
            break;
        visited[*index] = true;
        const auto node = Json::members(tree.node(*index), nodeKeys);
        if (const auto entry = Json::objectIn(node[0]))
            chain.push_back(*entry);
        id = Json::isText(node[1]) ? std::optional<Id>(Json::idOf(*node[1])) : std::nullopt;
    }

    QList<CodexRead::Message> messages;
    messages.reserve(qsizetype(chain.size()));
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry) {
        const auto fields = Json::members(*entry, entryKeys);
        const auto author = Json::objectIn(fields[0]);
        const QString *role = author ? Json::chatRole(Json::members(*author, authorKeys)[0]) : nullptr;
        if (!role)
            continue;
        const auto content = Json::objectIn(fields[1]);
        std::array<typename Json::Field, 2> parts{};
        if (content)
            parts = Json::members(*content, contentKeys);
        QString text;
        bool first = true;
        if (parts[0] && Json::isArray(*parts[0])) {
            Json::forEachItem(*parts[0], [&](const typename Json::Value &part) {
                if (!Json::isString(part))
                    return;
                if (!first)
                    text += QLatin1Char('\n');
                text += Json::text(part);
                first = false;
            });
        }
        if (text.isEmpty() && Json::isText(parts[1]))
            text = Json::text(*parts[1]);
        if (!text.isEmpty())
            messages.append(CodexRead::Message{*role, text});
    }
    return messages;
}

template <typename Json> QList<CodexRead::Message> flatMessages(const typename Json::Field &list)
{
    QList<CodexRead::Message> messages;
    const auto entries = Json::objectsIn(list);
    if (!entries)
        return messages;
    for (const auto &entry : *entries) {
        const auto fields = Json::members(entry, flatKeys);
        const QString *role = Json::chatRole(fields[0]);
        if (!role)
            continue;
        const typename Json::Field &value = fields[1] ? fields[1] : fields[2];
        if (!Json::isText(value))
            continue;
        QString text = Json::text(*value);
        if (!text.isEmpty())
            messages.append(CodexRead::Message{*role, std::move(text)});
    }
    return messages;
}

// One conversation of the input; no chat when it holds neither a message
// nor a document.
template <typename Json>
CandidateRead readCandidate(const typename Json::Object &candidate, qsizetype position, const QString &untitled,
                            bool decodeDocuments)
{
    CandidateRead read;
    try {
        const auto fields = Json::members(candidate, candidateKeys);
        read.fromChatGPT = fields[2].has_value();
        std::optional<typename Json::Tree> tree;
        if (const auto mapping = Json::objectIn(fields[2]))
            tree.emplace(*mapping);
        QList<CodexRead::Message> messages =
            tree && tree->valid() ? treeMessages<Json>(fields[4], *tree) : flatMessages<Json>(fields[3]);
        const auto documents = Json::objectsIn(fields[7]);
        if (messages.isEmpty() && !(documents && !documents->empty()))
            return read;

        ExportArchive::Chat chat;
        chat.id = Json::isText(fields[0]) ? Json::text(*fields[0]) : QStringLiteral("export-%1").arg(position);
        chat.title = Json::isText(fields[1]) ? Json::text(*fields[1]) : untitled;
        chat.messages = std::move(messages);
        const typename Json::Field &project = fields[5] ? fields[5] : fields[6];
        if (Json::isText(project))
            chat.projectID = Json::text(*project);
        if (documents) {
            QJsonArray list;
            for (const auto &document : *documents)
                list.append(Json::qtObject(document));
            if (!decodeDocuments) {
                read.documents = std::move(list);
            } else {
                try {
                    chat.documents = RecordJson::decodeList<TavrelDocument>(list, QStringLiteral("documents"),
                                                                            &TavrelDocument::fromJson);
                } catch (const DecodingError &error) {
                    read.error = error;
                }
            }
        }
        read.chat = std::move(chat);
    } catch (const Undecided &) {
        read.undecided = true;
    }
    return read;
}

template <typename Json> QList<ExportArchive::Project> projectsOf(const typename Json::Field &list)
{
    QList<ExportArchive::Project> projects;
    for (const auto &entry : Json::objectsIn(list).value_or(std::vector<typename Json::Object>())) {
        const auto fields = Json::members(entry, projectKeys);
        if (!Json::isText(fields[0]) || !Json::isText(fields[1]))
            continue;
        projects.append(ExportArchive::Project{Json::text(*fields[0]), Json::text(*fields[1]),
                                               Json::isText(fields[2]) ? Json::text(*fields[2]) : QString()});
    }
    return projects;
}

// Conversations are independent: a large export is read on `threads`.
template <typename Json>
QList<CandidateRead> readCandidates(const std::vector<typename Json::Object> &candidates, bool decodeDocuments,
                                    QThreadPool &threads)
{
    const QString untitled = L("Conversation importée");
    QList<qsizetype> positions(qsizetype(candidates.size()));
    std::iota(positions.begin(), positions.end(), qsizetype(0));
    return QtConcurrent::blockingMapped(&threads, positions, [&](qsizetype position) {
        return readCandidate<Json>(candidates[std::size_t(position)], position, untitled, decodeDocuments);
    });
}

// The whole document: a list of conversations (a ChatGPT export), an object
// holding them and the projects (our own), or one conversation alone.
template <typename Json>
ExportRead readRoot(const typename Json::Value &root, bool decodeDocuments, QThreadPool &threads)
{
    std::vector<typename Json::Object> candidates;
    typename Json::Field projectList;
    if (Json::isArray(root)) {
        if (auto all = Json::objectsIn(root))
            candidates = std::move(*all);
    } else {
        const typename Json::Object top = Json::objectOf(root);
        const auto fields = Json::members(top, topKeys);
        if (auto conversations = Json::objectsIn(fields[0]))
            candidates = std::move(*conversations);
        else
            candidates.push_back(top);
        projectList = fields[1];
    }
    ExportRead read;
    read.conversations = readCandidates<Json>(candidates, decodeDocuments, threads);
    read.projects = projectsOf<Json>(projectList);
    return read;
}

// The conversations read, as the archive.
ExportArchive archiveOf(ExportRead read);

// The conversations read, as the neutral object of the bridge's reply.
QJsonObject objectOf(const ExportRead &read);

} // namespace ExportReaderRules
