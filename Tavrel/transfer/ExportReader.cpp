#include "Tavrel/transfer/ExportReader.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/DecodingError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/LargePages.h"
#include "Tavrel/transfer/ExportReadError.h"

#include <simdjson.h>

#include <QJsonArray>
#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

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
    // Nodes by their identifiers as read: a raw U+FEFF opening one is
    // dropped from its key as from every text naming it (a current node, a
    // parent), so the walk looks nodes up here rather than in `mapping`,
    // whose lookups keep it. The first of two keys read alike is kept.
    QHash<QString, QJsonObject> nodes;
    nodes.reserve(mapping.size());
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        const QString key = it.key();
        if (!nodes.contains(key))
            nodes.insert(key, it.value().toObject());
    }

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
    while (id && nodes.contains(*id) && !visited.contains(*id)) {
        visited.insert(*id);
        const QJsonObject node = nodes.value(*id);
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

// The direct reading: the export as parsed by simdjson, read into the
// archive's records by the same rules as readCandidate() and
// ExportArchive::fromJson().
namespace {

namespace dom = simdjson::dom;

// Thrown where QJsonDocument could read the bytes otherwise (a key given
// twice keeps one of them): decode() then decides.
struct Undecided {};

// A text or key that opens with U+FEFF (raw or escaped: the parser gives
// both as the same bytes) is read by QJsonDocument in ways of its own.
void refuseByteOrderMark(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        throw Undecided();
}

// Below QJsonDocument's own nesting limit: anything deeper goes to it.
constexpr std::size_t directDepth = 1000;

// The members of `object` named in `names`, by position.
template <std::size_t N>
std::array<std::optional<dom::element>, N> membersOf(dom::object object, const std::array<std::string_view, N> &names)
{
    std::array<std::optional<dom::element>, N> found;
    for (const dom::key_value_pair field : object) {
        const auto named = std::find(names.begin(), names.end(), field.key);
        if (named == names.end())
            continue;
        std::optional<dom::element> &slot = found[std::size_t(named - names.begin())];
        if (slot)
            throw Undecided();
        slot = field.value;
    }
    return found;
}

bool isText(const std::optional<dom::element> &value)
{
    return value && value->is_string();
}

QString textIn(const dom::element &value)
{
    const std::string_view text = value.get_string().value_unsafe();
    refuseByteOrderMark(text);
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::optional<dom::object> objectIn(const std::optional<dom::element> &value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    return value->get_object().value_unsafe();
}

// An array whose items are all objects, as arrayOfObjects() accepts.
std::optional<std::vector<dom::object>> objectsIn(const std::optional<dom::element> &value)
{
    if (!value || !value->is_array())
        return std::nullopt;
    std::vector<dom::object> objects;
    const dom::array items = value->get_array().value_unsafe();
    for (const dom::element item : items) {
        if (!item.is_object())
            return std::nullopt;
        objects.push_back(item.get_object().value_unsafe());
    }
    return objects;
}

QJsonValue qtValueOf(const dom::element &value);

// An object as QJsonDocument gives it, for the few small parts decoded by
// the records' own fromJson().
// QJsonObject keeps its keys sorted and inserts in place: the members go in
// in its order, each at the end, whatever their order in the input.
QJsonObject qtObjectOf(dom::object source)
{
    std::vector<std::pair<QString, dom::element>> members;
    members.reserve(source.size());
    for (const dom::key_value_pair field : source) {
        refuseByteOrderMark(field.key);
        members.emplace_back(QString::fromUtf8(field.key.data(), qsizetype(field.key.size())), field.value);
    }
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const auto twice = std::adjacent_find(members.begin(), members.end(),
                                          [](const auto &a, const auto &b) { return a.first == b.first; });
    if (twice != members.end())
        throw Undecided();
    QJsonObject object;
    for (const auto &[key, value] : members)
        object.insert(key, qtValueOf(value));
    return object;
}

QJsonValue qtValueOf(const dom::element &value)
{
    switch (value.type()) {
    case dom::element_type::OBJECT:
        return qtObjectOf(value.get_object().value_unsafe());
    case dom::element_type::ARRAY: {
        QJsonArray array;
        const dom::array items = value.get_array().value_unsafe();
        for (const dom::element item : items)
            array.append(qtValueOf(item));
        return array;
    }
    case dom::element_type::STRING:
        return textIn(value);
    case dom::element_type::INT64:
        return qint64(value.get_int64().value_unsafe());
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case dom::element_type::BOOL:
        return value.get_bool().value_unsafe();
    case dom::element_type::NULL_VALUE:
        break;
    }
    return QJsonValue(QJsonValue::Null);
}

// Shared by every message: most texts of an export are one of these two.
const QString &roleText(std::string_view role)
{
    static const QString user = QStringLiteral("user");
    static const QString assistant = QStringLiteral("assistant");
    return role == "user" ? user : assistant;
}

bool isChatRole(const std::optional<dom::element> &role)
{
    if (!isText(role))
        return false;
    const std::string_view name = role->get_string().value_unsafe();
    refuseByteOrderMark(name);
    return name == "user" || name == "assistant";
}

constexpr std::array<std::string_view, 3> nodeKeys{"message", "parent", "children"};
constexpr std::array<std::string_view, 3> entryKeys{"author", "content", "create_time"};
constexpr std::array<std::string_view, 1> authorKeys{"role"};
constexpr std::array<std::string_view, 2> contentKeys{"parts", "text"};

struct TreeNode {
    std::string_view id;
    dom::object value;
};

// The mapping's nodes by identifier; a node that is not an object makes no
// tree (the flat messages are read instead).
struct Tree {
    std::vector<TreeNode> nodes; // sorted by identifier
    bool valid = true;

    explicit Tree(dom::object mapping)
    {
        for (const dom::key_value_pair field : mapping) {
            refuseByteOrderMark(field.key);
            if (!field.value.is_object()) {
                valid = false;
                nodes.push_back(TreeNode{field.key, dom::object()});
            } else {
                nodes.push_back(TreeNode{field.key, field.value.get_object().value_unsafe()});
            }
        }
        std::sort(nodes.begin(), nodes.end(), [](const TreeNode &a, const TreeNode &b) { return a.id < b.id; });
        const auto twice = std::adjacent_find(nodes.begin(), nodes.end(),
                                              [](const TreeNode &a, const TreeNode &b) { return a.id == b.id; });
        if (twice != nodes.end())
            throw Undecided();
    }

    std::optional<std::size_t> find(std::string_view id) const
    {
        const auto at = std::lower_bound(nodes.begin(), nodes.end(), id,
                                         [](const TreeNode &node, std::string_view key) { return node.id < key; });
        if (at == nodes.end() || at->id != id)
            return std::nullopt;
        return std::size_t(at - nodes.begin());
    }
};

double createTimeOf(const TreeNode &node)
{
    const auto entry = objectIn(membersOf(node.value, nodeKeys)[0]);
    if (!entry)
        return 0;
    const auto time = membersOf(*entry, entryKeys)[2];
    return time && time->is_number() ? time->get_double().value_unsafe() : 0;
}

// Without a current node: the newest leaf, the first in QJsonObject's key
// order among equally new ones.
std::optional<std::string_view> newestLeaf(const Tree &tree)
{
    std::vector<std::size_t> newest;
    double time = 0;
    for (std::size_t index = 0; index < tree.nodes.size(); ++index) {
        const auto children = membersOf(tree.nodes[index].value, nodeKeys)[2];
        const bool leaf = !children || !children->is_array() || children->get_array().value_unsafe().size() == 0;
        if (!leaf)
            continue;
        const double created = createTimeOf(tree.nodes[index]);
        if (newest.empty() || created > time) {
            newest.assign(1, index);
            time = created;
        } else if (created == time) {
            newest.push_back(index);
        }
    }
    if (newest.empty())
        return std::nullopt;
    // QJsonObject's key order is that of the code points for keys of the
    // first plane, and its own, varying with how a key was written, beyond
    // it: such ties are left to it.
    const auto beyondFirstPlane = [](std::string_view id) {
        return std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
    };
    std::size_t first = newest.front();
    for (const std::size_t index : newest) {
        if (beyondFirstPlane(tree.nodes[index].id))
            throw Undecided();
        if (tree.nodes[index].id < tree.nodes[first].id)
            first = index;
    }
    return tree.nodes[first].id;
}

QList<CodexRead::Message> treeMessagesOf(const std::optional<dom::element> &current, const Tree &tree)
{
    std::optional<std::string_view> id;
    if (isText(current)) {
        id = current->get_string().value_unsafe();
        refuseByteOrderMark(*id);
    } else
        id = newestLeaf(tree);
    std::vector<dom::object> chain;
    std::vector<bool> visited(tree.nodes.size(), false);
    while (id) {
        const std::optional<std::size_t> index = tree.find(*id);
        if (!index || visited[*index])
            break;
        visited[*index] = true;
        const auto node = membersOf(tree.nodes[*index].value, nodeKeys);
        if (const auto entry = objectIn(node[0]))
            chain.push_back(*entry);
        id = isText(node[1]) ? std::optional<std::string_view>(node[1]->get_string().value_unsafe()) : std::nullopt;
        if (id)
            refuseByteOrderMark(*id);
    }

    QList<CodexRead::Message> messages;
    messages.reserve(qsizetype(chain.size()));
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry) {
        const auto fields = membersOf(*entry, entryKeys);
        const auto author = objectIn(fields[0]);
        const std::optional<dom::element> role = author ? membersOf(*author, authorKeys)[0] : std::nullopt;
        if (!isChatRole(role))
            continue;
        const auto content = objectIn(fields[1]);
        const auto parts = content ? membersOf(*content, contentKeys) : std::array<std::optional<dom::element>, 2>{};
        QString text;
        bool first = true;
        if (parts[0] && parts[0]->is_array()) {
            const dom::array items = parts[0]->get_array().value_unsafe();
            for (const dom::element part : items) {
                if (!part.is_string())
                    continue;
                if (!first)
                    text += QLatin1Char('\n');
                text += textIn(part);
                first = false;
            }
        }
        if (text.isEmpty() && isText(parts[1]))
            text = textIn(*parts[1]);
        if (!text.isEmpty())
            messages.append(CodexRead::Message{roleText(role->get_string().value_unsafe()), text});
    }
    return messages;
}

constexpr std::array<std::string_view, 3> flatKeys{"role", "text", "content"};

QList<CodexRead::Message> flatMessagesOf(const std::optional<dom::element> &list)
{
    QList<CodexRead::Message> messages;
    const auto entries = objectsIn(list);
    if (!entries)
        return messages;
    for (const dom::object entry : *entries) {
        const auto fields = membersOf(entry, flatKeys);
        if (!isChatRole(fields[0]))
            continue;
        const std::optional<dom::element> &value = fields[1] ? fields[1] : fields[2];
        if (isText(value) && !value->get_string().value_unsafe().empty())
            messages.append(CodexRead::Message{roleText(fields[0]->get_string().value_unsafe()), textIn(*value)});
    }
    return messages;
}

constexpr std::array<std::string_view, 8> candidateKeys{"id",           "title",     "mapping",    "messages",
                                                        "current_node", "projectID", "project_id", "documents"};

// What one conversation of the input gives.
struct CandidateRead {
    std::optional<ExportArchive::Chat> chat;
    bool fromChatGPT = false;
    std::optional<DecodingError> error; // a document of the chat that its record refuses
    bool undecided = false;
};

CandidateRead readDirect(dom::object candidate, qsizetype position, const QString &untitled)
{
    CandidateRead read;
    try {
        const auto fields = membersOf(candidate, candidateKeys);
        read.fromChatGPT = fields[2].has_value();
        std::optional<Tree> tree;
        if (const auto mapping = objectIn(fields[2]))
            tree.emplace(*mapping);
        QList<CodexRead::Message> messages =
            tree && tree->valid ? treeMessagesOf(fields[4], *tree) : flatMessagesOf(fields[3]);
        const auto documents = objectsIn(fields[7]);
        if (messages.isEmpty() && !(documents && !documents->empty()))
            return read;

        ExportArchive::Chat chat;
        chat.id = isText(fields[0]) ? textIn(*fields[0]) : QStringLiteral("export-%1").arg(position);
        chat.title = isText(fields[1]) ? textIn(*fields[1]) : untitled;
        chat.messages = std::move(messages);
        const std::optional<dom::element> &project = fields[5] ? fields[5] : fields[6];
        if (isText(project))
            chat.projectID = textIn(*project);
        if (documents) {
            QJsonArray list;
            for (const dom::object document : *documents)
                list.append(qtObjectOf(document));
            try {
                chat.documents = RecordJson::decodeList<TavrelDocument>(list, QStringLiteral("documents"),
                                                                        &TavrelDocument::fromJson);
            } catch (const DecodingError &error) {
                read.error = error;
            }
        }
        read.chat = std::move(chat);
    } catch (const Undecided &) {
        read.undecided = true;
    }
    return read;
}

constexpr std::array<std::string_view, 2> topKeys{"conversations", "projects"};
constexpr std::array<std::string_view, 3> projectKeys{"id", "name", "instructions"};

// The conversations read, joined in input order, with the projects.
ExportArchive joined(QList<CandidateRead> &reads, QList<ExportArchive::Project> projects)
{
    ExportArchive archive;
    archive.conversations.reserve(reads.size());
    bool fromChatGPT = false;
    std::optional<DecodingError> firstError;
    for (CandidateRead &read : reads) {
        if (read.undecided)
            throw Undecided();
        fromChatGPT = fromChatGPT || read.fromChatGPT;
        if (!read.chat)
            continue;
        if (read.error && !firstError) {
            try {
                RecordJson::rethrowInElement(*read.error, QStringLiteral("conversations"),
                                             archive.conversations.size());
            } catch (const DecodingError &error) {
                firstError = error;
            }
        }
        archive.conversations.append(std::move(*read.chat));
    }
    if (archive.conversations.isEmpty() && projects.isEmpty())
        throw BridgeError(L("Aucune conversation ou projet reconnu dans cet export."));
    if (firstError)
        throw *firstError;
    archive.projects = std::move(projects);
    archive.source = fromChatGPT ? QStringLiteral("ChatGPT") : QStringLiteral("Tavrel");
    return archive;
}

ExportArchive archiveOf(dom::element root)
{
    std::vector<dom::object> candidates;
    std::optional<std::vector<dom::object>> projectList;
    if (root.is_array()) {
        if (auto all = objectsIn(root))
            candidates = std::move(*all);
    } else {
        const dom::object top = root.get_object().value_unsafe();
        const auto fields = membersOf(top, topKeys);
        if (auto conversations = objectsIn(fields[0]))
            candidates = std::move(*conversations);
        else
            candidates.push_back(top);
        projectList = objectsIn(fields[1]);
    }

    const QString untitled = L("Conversation importée");
    QList<qsizetype> positions(qsizetype(candidates.size()));
    std::iota(positions.begin(), positions.end(), qsizetype(0));
    QList<CandidateRead> reads =
        QtConcurrent::blockingMapped(&readerThreads(), positions, [&candidates, &untitled](qsizetype position) {
            return readDirect(candidates[std::size_t(position)], position, untitled);
        });

    QList<ExportArchive::Project> projects;
    for (const dom::object entry : projectList.value_or(std::vector<dom::object>())) {
        const auto fields = membersOf(entry, projectKeys);
        if (!isText(fields[0]) || !isText(fields[1]))
            continue;
        projects.append(ExportArchive::Project{textIn(*fields[0]), textIn(*fields[1]),
                                               isText(fields[2]) ? textIn(*fields[2]) : QString()});
    }
    return joined(reads, std::move(projects));
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The objects of a top-level array (a ChatGPT export) as spans of the
// input, found by brackets and quotes alone: nothing is decoded here. The
// bytes between the objects are checked here, each object by its own parse.
// Nothing when the input is anything else.
std::optional<std::vector<std::string_view>> topLevelObjects(std::string_view input)
{
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < input.size() && isJsonSpace(input[at]))
            ++at;
    };
    skipSpace();
    if (at == input.size() || input[at] != '[')
        return std::nullopt;
    ++at;
    skipSpace();
    std::vector<std::string_view> objects;
    if (at < input.size() && input[at] == ']') {
        ++at;
    } else {
        for (;;) {
            if (at == input.size() || input[at] != '{')
                return std::nullopt;
            const std::size_t start = at;
            std::size_t depth = 0;
            bool quoted = false;
            for (; at < input.size(); ++at) {
                const char c = input[at];
                if (quoted) {
                    if (c == '\\')
                        ++at;
                    else if (c == '"')
                        quoted = false;
                } else if (c == '"') {
                    quoted = true;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    break;
                }
            }
            if (at >= input.size())
                return std::nullopt;
            ++at;
            objects.push_back(input.substr(start, at - start));
            skipSpace();
            if (at < input.size() && input[at] == ',') {
                ++at;
                skipSpace();
                continue;
            }
            if (at < input.size() && input[at] == ']') {
                ++at;
                break;
            }
            return std::nullopt;
        }
    }
    skipSpace();
    if (at != input.size())
        return std::nullopt;
    return objects;
}

// Each conversation parsed on its own, on the reader threads, in batches
// sharing a parser as large as their largest conversation: the export is
// never held a second time as parsed values. The spans lie inside the
// padded input, so each is parsed where it lies.
ExportArchive archiveOfObjects(const std::vector<std::string_view> &objects)
{
    constexpr qsizetype batch = 64;
    const auto count = qsizetype(objects.size());
    QList<qsizetype> starts;
    for (qsizetype start = 0; start < count; start += batch)
        starts.append(start);
    const QString untitled = L("Conversation importée");
    const QList<QList<CandidateRead>> batches =
        QtConcurrent::blockingMapped(&readerThreads(), starts, [&objects, &untitled, count](qsizetype start) {
            const qsizetype end = std::min(count, start + batch);
            std::size_t largest = 1;
            for (qsizetype position = start; position < end; ++position)
                largest = std::max(largest, objects[std::size_t(position)].size());
            QList<CandidateRead> reads;
            dom::parser parser;
            // One level below the whole document's limit: these are its items.
            const bool ready = parser.allocate(largest, directDepth - 1) == simdjson::SUCCESS;
            for (qsizetype position = start; position < end; ++position) {
                const std::string_view span = objects[std::size_t(position)];
                dom::element root;
                if (!ready ||
                    parser.parse(reinterpret_cast<const uint8_t *>(span.data()), span.size(), false).get(root) !=
                        simdjson::SUCCESS ||
                    !root.is_object()) {
                    CandidateRead undecided;
                    undecided.undecided = true;
                    reads.append(std::move(undecided));
                    continue;
                }
                reads.append(readDirect(root.get_object().value_unsafe(), position, untitled));
            }
            return reads;
        });
    QList<CandidateRead> reads;
    reads.reserve(count);
    for (const QList<CandidateRead> &part : batches)
        reads.append(part);
    return joined(reads, {});
}

// Nothing when simdjson cannot vouch for reading the bytes as QJsonDocument.
std::optional<ExportArchive> directArchive(const QByteArray &bytes)
{
    // QJsonDocument's handling of a byte-order mark is its own.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    const auto size = std::size_t(bytes.size());
    simdjson::padded_string copy;
    std::optional<simdjson::padded_string_view> input;
    if (bytes.capacity() - bytes.size() >= qsizetype(simdjson::SIMDJSON_PADDING)) {
        input.emplace(bytes.constData(), size, std::size_t(bytes.capacity()));
    } else {
        copy = simdjson::padded_string(bytes.constData(), size);
        input.emplace(copy);
    }
    try {
        if (const auto objects = topLevelObjects(std::string_view(input->data(), size)))
            return archiveOfObjects(*objects);

        // The parser's buffers (several times the export) are freed on
        // return, on the reading thread.
        dom::parser parser;
        if (parser.allocate(std::max<std::size_t>(size, 1), directDepth) != simdjson::SUCCESS)
            return std::nullopt;
        // Its buffers are written once, front to back: at least `size` bytes
        // of each.
        LargePages::advise(parser.doc.tape.get(), size);
        LargePages::advise(parser.doc.string_buf.get(), size);
        LargePages::advise(parser.implementation->structural_indexes.get(), size);
        dom::element root;
        // A bare value at the top is left to the document reader's own rules.
        if (parser.parse(reinterpret_cast<const uint8_t *>(input->data()), size, false).get(root) !=
                simdjson::SUCCESS ||
            !(root.is_array() || root.is_object()))
            return std::nullopt;
        return archiveOf(root);
    } catch (const Undecided &) {
        return std::nullopt;
    }
}

} // namespace

namespace ExportReader {

QJsonObject decode(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        throw BridgeError(ExportReadError::sentence(parseError));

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

ExportArchive archive(const QByteArray &bytes)
{
    if (std::optional<ExportArchive> read = directArchive(bytes))
        return std::move(*read);
    return ExportArchive::fromJson(decode(bytes));
}

} // namespace ExportReader
