#include "Tavrel/transfer/ExportReader.h"

#include "Tavrel/library/JsonDocumentReader.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/LargePages.h"
#include "Tavrel/transfer/ExportReadError.h"
#include "Tavrel/transfer/ExportReaderRules.h"

#include <simdjson.h>

#include <QHash>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

using namespace ExportReaderRules;

namespace {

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

// The values as QJsonDocument gives them: the reading of bytes the direct
// one cannot vouch for, and of the bridge's reply.
struct QtJson {
    using Value = QJsonValue;
    using Object = QJsonObject;
    using Field = std::optional<QJsonValue>;
    using Id = QString;

    template <std::size_t N>
    static std::array<Field, N> members(const Object &object, const std::array<std::string_view, N> &names)
    {
        std::array<Field, N> found;
        for (std::size_t index = 0; index < N; ++index) {
            const auto at = object.constFind(QLatin1String(names[index].data(), qsizetype(names[index].size())));
            if (at != object.constEnd())
                found[index] = at.value();
        }
        return found;
    }

    static bool isText(const Field &value) { return value && value->isString(); }
    static bool isString(const Value &value) { return value.isString(); }
    static bool isArray(const Value &value) { return value.isArray(); }
    static QString text(const Value &value) { return value.toString(); }
    static Id idOf(const Value &value) { return value.toString(); }
    static Object objectOf(const Value &value) { return value.toObject(); }
    static QJsonObject qtObject(const Object &object) { return object; }

    static const QString *chatRole(const Field &role)
    {
        if (!isText(role))
            return nullptr;
        const QString name = role->toString();
        if (name == QLatin1String("user"))
            return ExportReaderRules::chatRole("user");
        return name == QLatin1String("assistant") ? ExportReaderRules::chatRole("assistant") : nullptr;
    }

    static std::optional<Object> objectIn(const Field &value)
    {
        if (!value || !value->isObject())
            return std::nullopt;
        return value->toObject();
    }

    static std::optional<std::vector<Object>> objectsIn(const Field &value)
    {
        if (!value || !value->isArray())
            return std::nullopt;
        const QJsonArray items = value->toArray();
        std::vector<Object> objects;
        objects.reserve(std::size_t(items.size()));
        for (const QJsonValue &item : items) {
            if (!item.isObject())
                return std::nullopt;
            objects.push_back(item.toObject());
        }
        return objects;
    }

    static double number(const Field &value) { return value && value->isDouble() ? value->toDouble() : 0; }

    static bool isLeaf(const Field &children)
    {
        return !children || !children->isArray() || children->toArray().isEmpty();
    }

    template <typename Visit> static void forEachItem(const Value &array, Visit visit)
    {
        for (const QJsonValue &item : array.toArray())
            visit(item);
    }

    // The mapping's nodes in its key order. A raw U+FEFF opening a key is
    // dropped from it as from every text naming it (a current node, a
    // parent), so nodes are looked up here rather than in the mapping,
    // whose lookups keep it; the first of two keys read alike is kept.
    class Tree {
    public:
        explicit Tree(const Object &mapping)
        {
            nodes.reserve(std::size_t(mapping.size()));
            byId.reserve(mapping.size());
            for (auto it = mapping.begin(); it != mapping.end(); ++it) {
                valid_ = valid_ && it.value().isObject();
                const QString key = it.key();
                if (!byId.contains(key))
                    byId.insert(key, nodes.size());
                nodes.emplace_back(key, it.value().toObject());
            }
        }

        bool valid() const { return valid_; }
        std::size_t size() const { return nodes.size(); }
        const Object &node(std::size_t index) const { return nodes[index].second; }
        Id id(std::size_t index) const { return nodes[index].first; }
        void vouchForTies(const std::vector<std::size_t> &) const {}

        std::optional<std::size_t> find(const Id &id) const
        {
            const auto at = byId.constFind(id);
            if (at == byId.constEnd())
                return std::nullopt;
            return at.value();
        }

    private:
        std::vector<std::pair<QString, Object>> nodes;
        QHash<QString, std::size_t> byId;
        bool valid_ = true;
    };
};

// The top value of the bytes as QJsonDocument reads them. Bytes that are not
// a JSON object or array fail with the sentence the user reads, whichever
// way the export is being read.
QJsonValue documentRoot(const QByteArray &bytes)
{
    QJsonParseError parseError{};
    const QJsonDocument document = JsonDocumentReader::read(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        throw BridgeError(ExportReadError::sentence(parseError));
    if (document.isArray())
        return document.array();
    return document.object();
}

namespace dom = simdjson::dom;

// A text or key that opens with U+FEFF (raw or escaped: the parser gives
// both as the same bytes) is read by QJsonDocument in ways of its own.
void refuseByteOrderMark(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        throw Undecided();
}

// Below QJsonDocument's own nesting limit: anything deeper goes to it.
constexpr std::size_t directDepth = 1000;

QJsonValue qtValueOf(const dom::element &value);

// The values as simdjson gives them, read in place. Whatever QJsonDocument
// could read otherwise throws Undecided.
struct SimdJson {
    using Value = dom::element;
    using Object = dom::object;
    using Field = std::optional<dom::element>;
    using Id = std::string_view;

    // The members of `object` named in `names`, by position.
    template <std::size_t N>
    static std::array<Field, N> members(Object object, const std::array<std::string_view, N> &names)
    {
        std::array<Field, N> found;
        for (const dom::key_value_pair field : object) {
            const auto named = std::find(names.begin(), names.end(), field.key);
            if (named == names.end())
                continue;
            Field &slot = found[std::size_t(named - names.begin())];
            if (slot)
                throw Undecided();
            slot = field.value;
        }
        return found;
    }

    static bool isText(const Field &value) { return value && value->is_string(); }
    static bool isString(const Value &value) { return value.is_string(); }
    static bool isArray(const Value &value) { return value.is_array(); }
    static Object objectOf(const Value &value) { return value.get_object().value_unsafe(); }

    static QString text(const Value &value)
    {
        const std::string_view text = value.get_string().value_unsafe();
        refuseByteOrderMark(text);
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    static Id idOf(const Value &value)
    {
        const std::string_view id = value.get_string().value_unsafe();
        refuseByteOrderMark(id);
        return id;
    }

    static const QString *chatRole(const Field &role)
    {
        return isText(role) ? ExportReaderRules::chatRole(idOf(*role)) : nullptr;
    }

    static std::optional<Object> objectIn(const Field &value)
    {
        if (!value || !value->is_object())
            return std::nullopt;
        return value->get_object().value_unsafe();
    }

    static std::optional<std::vector<Object>> objectsIn(const Field &value)
    {
        if (!value || !value->is_array())
            return std::nullopt;
        std::vector<Object> objects;
        const dom::array items = value->get_array().value_unsafe();
        for (const dom::element item : items) {
            if (!item.is_object())
                return std::nullopt;
            objects.push_back(item.get_object().value_unsafe());
        }
        return objects;
    }

    static double number(const Field &value)
    {
        return value && value->is_number() ? value->get_double().value_unsafe() : 0;
    }

    static bool isLeaf(const Field &children)
    {
        return !children || !children->is_array() || children->get_array().value_unsafe().size() == 0;
    }

    template <typename Visit> static void forEachItem(const Value &array, Visit visit)
    {
        const dom::array items = array.get_array().value_unsafe();
        for (const dom::element item : items)
            visit(item);
    }

    // An object as QJsonDocument gives it, for the few small parts decoded
    // by the records' own fromJson(). QJsonObject keeps its keys sorted and
    // inserts in place: the members go in in its order, each at the end,
    // whatever their order in the input.
    static QJsonObject qtObject(Object source)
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

    // The mapping's nodes sorted by identifier; a node that is not an
    // object makes no tree (the flat messages are read instead).
    class Tree {
    public:
        explicit Tree(Object mapping)
        {
            for (const dom::key_value_pair field : mapping) {
                refuseByteOrderMark(field.key);
                if (!field.value.is_object()) {
                    valid_ = false;
                    nodes.emplace_back(field.key, Object());
                } else {
                    nodes.emplace_back(field.key, field.value.get_object().value_unsafe());
                }
            }
            std::sort(nodes.begin(), nodes.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
            const auto twice = std::adjacent_find(nodes.begin(), nodes.end(),
                                                  [](const auto &a, const auto &b) { return a.first == b.first; });
            if (twice != nodes.end())
                throw Undecided();
        }

        bool valid() const { return valid_; }
        std::size_t size() const { return nodes.size(); }
        const Object &node(std::size_t index) const { return nodes[index].second; }
        Id id(std::size_t index) const { return nodes[index].first; }

        // QJsonObject's key order is that of the code points for keys of the
        // first plane, and its own, varying with how a key was written,
        // beyond it: such ties are left to it.
        void vouchForTies(const std::vector<std::size_t> &tied) const
        {
            for (const std::size_t index : tied) {
                const std::string_view id = nodes[index].first;
                if (std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; }))
                    throw Undecided();
            }
        }

        std::optional<std::size_t> find(Id id) const
        {
            const auto at = std::lower_bound(nodes.begin(), nodes.end(), id,
                                             [](const auto &node, std::string_view key) { return node.first < key; });
            if (at == nodes.end() || at->first != id)
                return std::nullopt;
            return std::size_t(at - nodes.begin());
        }

    private:
        std::vector<std::pair<std::string_view, Object>> nodes;
        bool valid_ = true;
    };
};

QJsonValue qtValueOf(const dom::element &value)
{
    switch (value.type()) {
    case dom::element_type::OBJECT:
        return SimdJson::qtObject(value.get_object().value_unsafe());
    case dom::element_type::ARRAY: {
        QJsonArray array;
        const dom::array items = value.get_array().value_unsafe();
        for (const dom::element item : items)
            array.append(qtValueOf(item));
        return array;
    }
    case dom::element_type::STRING:
        return SimdJson::text(value);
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
                reads.append(readCandidate<SimdJson>(root.get_object().value_unsafe(), position, untitled, true));
            }
            return reads;
        });
    ExportRead read;
    read.conversations.reserve(count);
    for (const QList<CandidateRead> &part : batches)
        read.conversations.append(part);
    return ExportReaderRules::archiveOf(std::move(read));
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
        return ExportReaderRules::archiveOf(readRoot<SimdJson>(root, true, readerThreads()));
    } catch (const Undecided &) {
        return std::nullopt;
    }
}

} // namespace

namespace ExportReader {

QJsonObject decode(const QByteArray &bytes)
{
    return ExportReaderRules::objectOf(readRoot<QtJson>(documentRoot(bytes), false, readerThreads()));
}

ExportArchive archive(const QByteArray &bytes)
{
    if (std::optional<ExportArchive> read = directArchive(bytes))
        return std::move(*read);
    return ExportReaderRules::archiveOf(readRoot<QtJson>(documentRoot(bytes), true, readerThreads()));
}

} // namespace ExportReader
