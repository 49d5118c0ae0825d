#include "Tavrel/library/LibraryReader.h"

#include "Tavrel/library/CompactText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/LargePages.h"
#include "Tavrel/platform/StartupTrace.h"
#include "Tavrel/platform/BackgroundPool.h"
#include "Tavrel/library/UnansweredReplies.h"

#include <simdjson.h>

#include <QMap>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dom = simdjson::dom;

static_assert(LibraryReader::padding == simdjson::SIMDJSON_PADDING);

namespace LibraryReaderDetail {

// Thrown where the document reader could read the bytes otherwise: the
// caller falls back to it.
struct Undecided {};

using RecordJson::fail;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Whether a raw U+FEFF lies anywhere in `bytes`. The whole file is looked
// through: memchr finds the rare lead byte at memory speed, where Qt's
// search for a short needle hashes every byte.
bool holdsRawMark(QByteArrayView bytes)
{
    return std::string_view(bytes.data(), std::size_t(bytes.size())).find(byteOrderMark) != std::string_view::npos;
}

// The parser gives a raw U+FEFF and an escaped one as the same bytes; the
// document reader keeps an escaped one that opens a text, and drops a raw
// one there (Qt's UTF-8 decoding takes it for an encoding mark). Our writer
// escapes it: in bytes without a raw one anywhere, each is kept; in others,
// the document reader decides. Looked for once, at the first such text.
class OpeningMarks {
public:
    explicit OpeningMarks(QByteArrayView input) : m_input(input) {}
    // Looked for already, while the input could still be read.
    explicit OpeningMarks(bool anyRaw) : m_raw(anyRaw)
    {
        std::call_once(m_once, [] {});
    }

    bool anyRaw()
    {
        std::call_once(m_once, [this] { m_raw = holdsRawMark(m_input); });
        return m_raw;
    }

private:
    QByteArrayView m_input;
    std::once_flag m_once;
    bool m_raw = false;
};

// The bytes being read, on each thread that builds their records.
thread_local OpeningMarks *openingMarks = nullptr;

class ReadingMarks {
public:
    explicit ReadingMarks(OpeningMarks *marks) : m_previous(std::exchange(openingMarks, marks)) {}
    ~ReadingMarks() { openingMarks = m_previous; }
    ReadingMarks(const ReadingMarks &) = delete;
    ReadingMarks &operator=(const ReadingMarks &) = delete;

private:
    OpeningMarks *m_previous;
};

// Throws Undecided where the document reader may read `text` otherwise.
void vouchForOpeningMark(std::string_view text)
{
    if (text.starts_with(byteOrderMark) && (!openingMarks || openingMarks->anyRaw()))
        throw Undecided();
}

QString utf8Text(std::string_view text)
{
    if (!text.starts_with(byteOrderMark))
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    vouchForOpeningMark(text);
    return CompactText::fromUtf8(QByteArrayView(text.data(), qsizetype(text.size())));
}

// The fields of one record object that the record knows, by position in
// `names`. Unknown keys are skipped, as the document reader does.
template <std::size_t N> struct Fields {
    const std::array<std::string_view, N> &names;
    std::array<dom::element, N> values{};
    std::array<bool, N> present{};

    Fields(const std::array<std::string_view, N> &names, dom::object object) : names(names)
    {
        for (const dom::key_value_pair field : object) {
            std::size_t i = 0;
            for (; i < N; ++i) {
                if (field.key != names[i])
                    continue;
                // QJsonDocument keeps one of two equal keys: let it decide.
                if (present[i])
                    throw Undecided();
                present[i] = true;
                values[i] = field.value;
                break;
            }
            // An unknown key may be a known one behind a raw U+FEFF.
            if (i == N)
                vouchForOpeningMark(field.key);
        }
    }

    QString key(std::size_t i) const { return QString::fromLatin1(names[i].data(), qsizetype(names[i].size())); }

    // Missing and null alike are absent for an optional key.
    const dom::element *optional(std::size_t i) const
    {
        return present[i] && !values[i].is_null() ? &values[i] : nullptr;
    }

    const dom::element &required(std::size_t i) const
    {
        if (!present[i])
            fail(key(i), "missing");
        if (values[i].is_null())
            fail(key(i), "null");
        return values[i];
    }
};

QString textOf(const dom::element &value, const QString &key)
{
    if (!value.is_string())
        fail(key, "not a string");
    return utf8Text(value.get_string().value_unsafe());
}

QUuid uuidOf(const dom::element &value, const QString &key)
{
    if (!value.is_string())
        fail(key, "not a string");
    // A UUID is ASCII; any other byte fails the parse either way.
    const std::string_view text = value.get_string().value_unsafe();
    vouchForOpeningMark(text);
    const auto uuid = RecordJson::parseUuid(QLatin1StringView(text.data(), qsizetype(text.size())));
    if (!uuid)
        fail(key, "not a UUID");
    return *uuid;
}

double numberOf(const dom::element &value, const QString &key)
{
    if (!value.is_number())
        fail(key, "not a number");
    return value.get_double().value_unsafe();
}

bool boolOf(const dom::element &value, const QString &key)
{
    if (!value.is_bool())
        fail(key, "not a boolean");
    return value.get_bool().value_unsafe();
}

dom::array arrayOf(const dom::element &value, const QString &key)
{
    if (!value.is_array())
        fail(key, "not an array");
    return value.get_array().value_unsafe();
}

dom::object objectOf(const dom::element &value, const QString &key)
{
    if (!value.is_object())
        fail(key, "not an object");
    return value.get_object().value_unsafe();
}

// A short text that repeats from message to message (a role, an engine, a
// model): the copy made for the last equal text this thread read, without
// making a new one. Several recent texts are kept.
QString repeatedText(std::string_view text)
{
    constexpr std::size_t shortText = 64;
    struct Recent {
        std::string bytes;
        QString text;
    };
    thread_local std::array<Recent, 8> recent;
    thread_local unsigned next = 0;
    if (text.size() > shortText || text.starts_with(byteOrderMark))
        return utf8Text(text);
    for (const Recent &candidate : recent)
        if (candidate.bytes == text && !candidate.text.isNull())
            return candidate.text;
    Recent &slot = recent[next++ % recent.size()];
    slot.bytes.assign(text);
    slot.text = QString::fromUtf8(text.data(), qsizetype(text.size()));
    return slot.text;
}

template <std::size_t N> QString requiredText(const Fields<N> &fields, std::size_t i, bool repeated = false)
{
    const dom::element &value = fields.required(i);
    if (!value.is_string())
        fail(fields.key(i), "not a string");
    return repeated ? repeatedText(value.get_string().value_unsafe()) : textOf(value, QString());
}

// The parser has checked the bytes as UTF-8 (and refuses a lone surrogate's
// escape, which the document reader then reads): they are the text as kept.
template <std::size_t N> MessageText requiredMessageText(const Fields<N> &fields, std::size_t i)
{
    const dom::element &value = fields.required(i);
    if (!value.is_string())
        fail(fields.key(i), "not a string");
    const std::string_view text = value.get_string().value_unsafe();
    vouchForOpeningMark(text);
    return MessageText::fromUtf8(QByteArray(text.data(), qsizetype(text.size())));
}

template <std::size_t N> QUuid requiredUuid(const Fields<N> &fields, std::size_t i)
{
    const dom::element &value = fields.required(i);
    if (!value.is_string())
        fail(fields.key(i), "not a string");
    const std::string_view text = value.get_string().value_unsafe();
    vouchForOpeningMark(text);
    const auto uuid = RecordJson::parseUuid(QLatin1StringView(text.data(), qsizetype(text.size())));
    if (!uuid)
        fail(fields.key(i), "not a UUID");
    return *uuid;
}

template <std::size_t N>
std::optional<QString> optionalText(const Fields<N> &fields, std::size_t i, bool repeated = false)
{
    const dom::element *value = fields.optional(i);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        fail(fields.key(i), "not a string");
    return repeated ? repeatedText(value->get_string().value_unsafe()) : textOf(*value, QString());
}

template <std::size_t N> std::optional<QUuid> optionalUuid(const Fields<N> &fields, std::size_t i)
{
    if (!fields.optional(i))
        return std::nullopt;
    return requiredUuid(fields, i);
}

// The key's name is made only for a fault: a library holds hundreds of
// thousands of dated messages.
template <std::size_t N> double requiredNumber(const Fields<N> &fields, std::size_t i)
{
    const dom::element &value = fields.required(i);
    if (!value.is_number())
        fail(fields.key(i), "not a number");
    return value.get_double().value_unsafe();
}

template <std::size_t N> std::optional<double> optionalNumber(const Fields<N> &fields, std::size_t i)
{
    const dom::element *value = fields.optional(i);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        fail(fields.key(i), "not a number");
    return value->get_double().value_unsafe();
}

template <std::size_t N> std::optional<bool> optionalBool(const Fields<N> &fields, std::size_t i)
{
    const dom::element *value = fields.optional(i);
    if (!value)
        return std::nullopt;
    if (!value->is_bool())
        fail(fields.key(i), "not a boolean");
    return value->get_bool().value_unsafe();
}

// One element of a record list, its faults named at its place in the list.
template <typename Decode>
auto elementOf(const dom::element &item, const QString &key, qsizetype index, Decode decode)
    -> decltype(decode(dom::object()))
{
    try {
        if (!item.is_object())
            fail(RecordJson::elementPath(key, index), item.is_null() ? "null" : "not an object");
        return decode(item.get_object().value_unsafe());
    } catch (const DecodingError &error) {
        RecordJson::rethrowInElement(error, key, index);
    }
    Q_UNREACHABLE();
}

template <typename T, typename Decode> QList<T> listOf(dom::array array, const QString &key, Decode decode)
{
    QList<T> result;
    result.reserve(qsizetype(array.size()));
    qsizetype index = 0;
    for (const dom::element item : array)
        result.append(elementOf(item, key, index++, decode));
    return result;
}

// The document reader orders an object's keys and fails at the first one in
// that order: gather them the same way.
template <typename Value, typename Convert>
QMap<QString, Value> mapOf(const dom::element &value, const QString &key, Convert convert)
{
    QMap<QString, dom::element> entries;
    for (const dom::key_value_pair field : objectOf(value, key)) {
        const QString name = utf8Text(field.key);
        if (entries.contains(name))
            throw Undecided();
        entries.insert(name, field.value);
    }
    QMap<QString, Value> result;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        result.insert(it.key(), convert(it.value(), key + QLatin1Char('.') + it.key()));
    return result;
}

constexpr std::array<std::string_view, 9> messageKeys{
    "id", "createdAt", "role", "text", "engine", "model", "automaticModel", "reasoningEffort", "routingReason"};

// A message's engine, model or effort: one shared block per recent text
// rather than one per message.
template <std::size_t N> OptionalText repeatedOptionalText(const Fields<N> &fields, std::size_t i)
{
    const dom::element *value = fields.optional(i);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        fail(fields.key(i), "not a string");
    return OptionalText::repeated(repeatedText(value->get_string().value_unsafe()));
}

ChatMessage messageFrom(dom::object object)
{
    const Fields fields(messageKeys, object);
    ChatMessage message{BlankRecord()};
    message.id = requiredUuid(fields, 0);
    message.createdAt = optionalNumber(fields, 1);
    message.role = requiredText(fields, 2, true);
    message.text = requiredMessageText(fields, 3);
    message.engine = repeatedOptionalText(fields, 4);
    message.model = repeatedOptionalText(fields, 5);
    message.automaticModel = optionalBool(fields, 6);
    message.reasoningEffort = repeatedOptionalText(fields, 7);
    message.routingReason = optionalText(fields, 8);
    return message;
}

// A text field as messageFrom reads it, checked without being made: its
// bytes, or nothing when an optional one is absent.
template <std::size_t N> std::string_view checkedText(const Fields<N> &fields, std::size_t i, bool required)
{
    const dom::element *value = required ? &fields.required(i) : fields.optional(i);
    if (!value)
        return {};
    if (!value->is_string())
        fail(fields.key(i), "not a string");
    const std::string_view text = value->get_string().value_unsafe();
    vouchForOpeningMark(text);
    return text;
}

// What messageFrom checks, in its order, with nothing built: whether the
// message stays once unanswered replies are dropped.
bool checkMessage(dom::object object)
{
    const Fields fields(messageKeys, object);
    requiredUuid(fields, 0);
    optionalNumber(fields, 1);
    const std::string_view role = checkedText(fields, 2, true);
    const std::string_view text = checkedText(fields, 3, true);
    checkedText(fields, 4, false);
    checkedText(fields, 5, false);
    optionalBool(fields, 6);
    checkedText(fields, 7, false);
    checkedText(fields, 8, false);
    return !UnansweredReplies::isUnanswered(QUtf8StringView(role.data(), qsizetype(role.size())), text.empty());
}

// The parsed file that pending messages are built from: it lives until the
// last of them is built.
struct Source {
    dom::parser parser;
    bool anyRaw = false;
};

// How a conversation's messages are left to be built: from the messages
// array and its key, the pending list. Empty: they are built at once.
using Pend = std::function<MessageList(dom::array, const QString &)>;

// A conversation's messages checked now and built on first access by
// `build`, with its unanswered replies dropped. Faults are thrown now, as a
// build would.
MessageList pendingMessages(dom::array array, const QString &key, MessageList::Build build)
{
    qsizetype kept = 0;
    qsizetype index = 0;
    for (const dom::element item : array)
        kept += elementOf(item, key, index++, &checkMessage) ? 1 : 0;
    if (kept == 0)
        return {};
    return MessageList::pending(std::move(build), kept);
}

// The messages of `array`, with `anyRaw` as the whole file's answer.
QList<ChatMessage> builtMessages(dom::array array, const QString &key, bool anyRaw)
{
    OpeningMarks marks(anyRaw);
    const ReadingMarks reading(&marks);
    QList<ChatMessage> messages = listOf<ChatMessage>(array, key, &messageFrom);
    UnansweredReplies::dropFrom(messages);
    return messages;
}

// A build of messages the first read checked: under the decision that read
// made, it meets only what the check met, so nothing of the reader's own may
// leave it. Bytes that read otherwise now were changed in place by another
// program (every save of ours replaces the file whole): going on would save
// the library without them.
template <typename Build> QList<ChatMessage> builtAsChecked(Build build)
{
    try {
        if (std::optional<QList<ChatMessage>> messages = build())
            return std::move(*messages);
    } catch (const Undecided &) {
    } catch (const DecodingError &) {
    }
    qFatal("The library file was changed or cut short by another program while it was being read; "
           "it is left as it is on disk.");
}

// Messages left pending on the whole parsed file.
Pend pendOn(const std::shared_ptr<const Source> &source)
{
    return [source](dom::array array, const QString &key) {
        return pendingMessages(array, key, [array, key, source] {
            return builtAsChecked(
                [&] { return std::optional<QList<ChatMessage>>(builtMessages(array, key, source->anyRaw)); });
        });
    };
}

constexpr std::array<std::string_view, 3> documentKeys{"id", "name", "text"};

TavrelDocument documentFrom(dom::object object)
{
    const Fields fields(documentKeys, object);
    TavrelDocument document{BlankRecord()};
    document.id = requiredUuid(fields, 0);
    document.name = requiredText(fields, 1);
    document.text = requiredText(fields, 2);
    return document;
}

constexpr std::array<std::string_view, 3> codexKeys{"model", "effort", "serviceTier"};

CodexRunSettings codexSettingsFrom(dom::object object)
{
    const Fields fields(codexKeys, object);
    CodexRunSettings settings;
    settings.model = optionalText(fields, 0);
    settings.effort = optionalText(fields, 1);
    settings.serviceTier = optionalText(fields, 2);
    return settings;
}

constexpr std::array<std::string_view, 22> conversationKeys{"id",
                                                            "title",
                                                            "messages",
                                                            "updated",
                                                            "projectID",
                                                            "source",
                                                            "sourceID",
                                                            "engine",
                                                            "memoryTitles",
                                                            "failure",
                                                            "duration",
                                                            "archived",
                                                            "trashedAt",
                                                            "agentID",
                                                            "scheduledTaskID",
                                                            "pendingMacApproval",
                                                            "codexSettings",
                                                            "providerModel",
                                                            "documents",
                                                            "apiModels",
                                                            "automaticModels",
                                                            "automaticEngine"};

// With `pend`, the messages are left pending.
Conversation conversationFrom(dom::object object, const Pend &pend)
{
    const Fields fields(conversationKeys, object);
    Conversation c{BlankRecord()};
    c.id = requiredUuid(fields, 0);
    c.title = requiredText(fields, 1);
    const QString messagesKey = fields.key(2);
    const dom::array messages = arrayOf(fields.required(2), messagesKey);
    if (pend && messages.size() > 0)
        c.messages = pend(messages, messagesKey);
    else
        c.messages = listOf<ChatMessage>(messages, messagesKey, &messageFrom);
    c.updated = requiredNumber(fields, 3);
    c.projectID = optionalUuid(fields, 4);
    c.source = optionalText(fields, 5);
    c.sourceID = optionalText(fields, 6);
    c.engine = optionalText(fields, 7);
    if (const dom::element *titles = fields.optional(8)) {
        const QString key = fields.key(8);
        QStringList list;
        const dom::array array = arrayOf(*titles, key);
        list.reserve(qsizetype(array.size()));
        qsizetype index = 0;
        for (const dom::element item : array) {
            if (!item.is_string())
                fail(RecordJson::elementPath(key, index), "not a string");
            list.append(textOf(item, QString()));
            ++index;
        }
        c.memoryTitles = std::move(list);
    }
    c.failure = optionalText(fields, 9);
    c.duration = optionalNumber(fields, 10);
    c.archived = optionalBool(fields, 11);
    c.trashedAt = optionalNumber(fields, 12);
    c.agentID = optionalUuid(fields, 13);
    c.scheduledTaskID = optionalUuid(fields, 14);
    c.pendingComputerApproval = optionalBool(fields, 15);
    if (const dom::element *settings = fields.optional(16))
        c.codexSettings = codexSettingsFrom(objectOf(*settings, fields.key(16)));
    c.providerModel = optionalText(fields, 17);
    if (const dom::element *documents = fields.optional(18))
        c.documents = listOf<TavrelDocument>(arrayOf(*documents, fields.key(18)), fields.key(18), &documentFrom);
    if (const dom::element *models = fields.optional(19))
        c.apiModels = mapOf<QString>(*models, fields.key(19), &textOf);
    if (const dom::element *automatic = fields.optional(20))
        c.automaticModels = mapOf<bool>(*automatic, fields.key(20), &boolOf);
    c.automaticEngine = optionalBool(fields, 21);
    return c;
}

// Gives the parser's string pages back behind the conversations already
// built: their texts now live in the records, and a large library would
// otherwise hold both at the decode's peak. The parser writes strings in
// document order, so the strings of a run of built parts lie between the
// first string of its first part and that of the next part. Large pages
// only, released once every part before them is built.
class BuiltStrings {
public:
    // `starts`: where each part's strings begin (its first conversation's
    // first key).
    explicit BuiltStrings(std::vector<const char *> starts)
        : m_starts(std::move(starts)), m_built(m_starts.size(), false),
          m_from(m_starts.empty() ? 0 : reinterpret_cast<std::uintptr_t>(m_starts.front()))
    {}

    void partBuilt(std::size_t part)
    {
        const std::lock_guard lock(m_mutex);
        m_built[part] = true;
        std::size_t next = m_next;
        while (next < m_built.size() && m_built[next])
            ++next;
        m_next = next;
        // Where the last part's strings end is not known: they stay.
        if (next >= m_starts.size())
            return;
        constexpr std::uintptr_t page = LargePages::pageSize;
        const std::uintptr_t first = (m_from + page - 1) & ~(page - 1);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(m_starts[next]) & ~(page - 1);
        if (end <= first)
            return;
        LargePages::release(reinterpret_cast<const void *>(first), end - first);
        m_from = end;
    }

private:
    std::mutex m_mutex;
    std::vector<const char *> m_starts;
    std::vector<bool> m_built;
    std::size_t m_next = 0;
    std::uintptr_t m_from;
};

// Where the strings of `item` begin in the parser's buffer: its first key.
const char *firstStringOf(const dom::element &item)
{
    if (!item.is_object())
        return nullptr;
    const dom::object object = item.get_object().value_unsafe();
    for (const dom::key_value_pair field : object)
        return field.key.data() - sizeof(std::uint32_t);
    return nullptr;
}

// A thread's own heap grows a page at a time as it fills, each step a system
// call that holds up the page faults of the process's other threads (a
// large library's build made tens of thousands of them). Grown at once for
// about `bytes`: blocks under the size malloc maps apart, given back at
// once, leave the heap that much room without touching its pages. (Not
// under the address sanitizer, whose heap is its own and keeps what is
// given back.)
void makeHeapRoom([[maybe_unused]] std::size_t bytes)
{
#if !defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t block = 96 * 1024;
    constexpr std::size_t most = std::size_t(64) << 20;
    std::vector<void *> blocks;
    blocks.reserve(std::min(bytes, most) / block + 1);
    for (std::size_t made = 0; made < std::min(bytes, most); made += block) {
        void *const taken = std::malloc(block);
        if (!taken)
            break;
        blocks.push_back(taken);
    }
    for (void *const taken : blocks)
        std::free(taken);
#endif
}

// Conversations are independent of each other: a large library builds them
// on several threads (the memory of the records is most of the decode's
// time) and fails at the first faulty one in file order, as one thread does.
// `giveBack`: the parser's string pages go back as the parts are built.
// With `pend`, the messages are left pending and their strings stay.
QList<Conversation> conversationList(dom::array array, const QString &key, bool giveBack, const Pend &pend = {})
{
    const auto build = [&pend](dom::object object) { return conversationFrom(object, pend); };
    constexpr qsizetype chunk = 64;
    const auto count = qsizetype(array.size());
    if (count < 4 * chunk)
        return listOf<Conversation>(array, key, build);
    std::vector<dom::element> items;
    items.reserve(std::size_t(count));
    for (const dom::element item : array)
        items.push_back(item);
    QList<qsizetype> starts;
    std::vector<const char *> stringStarts;
    for (qsizetype start = 0; start < count; start += chunk) {
        starts.append(start);
        stringStarts.push_back(firstStringOf(items[std::size_t(start)]));
    }
    // A part whose strings cannot be placed (not an object: a fault anyway)
    // keeps every string.
    const bool placed = std::find(stringStarts.cbegin(), stringStarts.cend(), nullptr) == stringStarts.cend();
    // What each part's records will hold, about: its strings' bytes in the
    // parser's buffer and a quarter more for the records around them (the
    // last part's as the others' on average).
    std::vector<std::size_t> room(stringStarts.size(), 0);
    if (placed && stringStarts.size() > 1) {
        for (std::size_t part = 0; part + 1 < stringStarts.size(); ++part) {
            const auto bytes = std::size_t(std::max<std::ptrdiff_t>(stringStarts[part + 1] - stringStarts[part], 0));
            room[part] = bytes + bytes / 4;
        }
        const auto spread = std::size_t(std::max<std::ptrdiff_t>(stringStarts.back() - stringStarts.front(), 0)) /
                            (stringStarts.size() - 1);
        room.back() = spread + spread / 4;
    }
    std::optional<BuiltStrings> built;
    if (giveBack && placed && !pend)
        built.emplace(std::move(stringStarts));
    // Each part builds its records in their place in the list: built in
    // lists of their own and moved in, every record's memory was written
    // twice, fresh pages both times (a page fault each, costly on a
    // virtual machine).
    QList<Conversation> result(count, Conversation(BlankRecord()));
    Conversation *const slots = result.data();
    OpeningMarks *const marks = openingMarks;
    const BackgroundPool::Waiting waiting;
    const QList<std::exception_ptr> errors = QtConcurrent::blockingMapped(
        &BackgroundPool::shared(), starts, [&items, &key, &built, &room, &build, count, marks, slots](qsizetype start) {
            const ReadingMarks reading(marks);
            makeHeapRoom(room[std::size_t(start / chunk)]);
            std::exception_ptr error;
            const qsizetype end = std::min(start + chunk, count);
            try {
                for (qsizetype index = start; index < end; ++index)
                    slots[index] = elementOf(items[std::size_t(index)], key, index, build);
            } catch (...) {
                error = std::current_exception();
            }
            if (built)
                built->partBuilt(std::size_t(start / chunk));
            return error;
        });
    for (const std::exception_ptr &error : errors) {
        if (error)
            std::rethrow_exception(error);
    }
    return result;
}

constexpr std::array<std::string_view, 4> projectKeys{"id", "name", "instructions", "sourceID"};

Project projectFrom(dom::object object)
{
    const Fields fields(projectKeys, object);
    Project project{BlankRecord()};
    project.id = requiredUuid(fields, 0);
    project.name = requiredText(fields, 1);
    project.instructions = requiredText(fields, 2);
    project.sourceID = optionalText(fields, 3);
    return project;
}

constexpr std::array<std::string_view, 6> agentKeys{"id", "name", "engine", "instructions", "orchestrator", "workers"};

AgentConfig agentFrom(dom::object object)
{
    const Fields fields(agentKeys, object);
    AgentConfig agent{BlankRecord()};
    agent.id = requiredUuid(fields, 0);
    agent.name = requiredText(fields, 1);
    agent.engine = requiredText(fields, 2);
    agent.instructions = requiredText(fields, 3);
    agent.orchestrator = boolOf(fields.required(4), fields.key(4));
    const QString key = fields.key(5);
    const dom::array workers = arrayOf(fields.required(5), key);
    qsizetype index = 0;
    for (const dom::element item : workers) {
        const QString path = RecordJson::elementPath(key, index++);
        if (item.is_null())
            fail(path, "null");
        agent.workers.append(uuidOf(item, path));
    }
    return agent;
}

constexpr std::array<std::string_view, 3> libraryKeys{"conversations", "projects", "agents"};

// One parser per thread, kept between documents: its buffers are as large as
// the largest document, so that a second read does not pay for them again.
// releaseMemory() gives them back.
dom::parser &threadParser()
{
    thread_local dom::parser parser;
    return parser;
}

// Parses `bytes` in place when the buffer has the parser's padding beyond
// its end (AtomicFile::readCapped leaves it), else through a padded copy.
// A parser that has to grow for `bytes` is a first decode (at start-up, or
// a library larger than any before): the pages of its buffers are fresh
// either way, so what the records no longer need goes back as they are
// built, which keeps the decode's peak low (`read` is told to). A parser
// already large enough keeps its pages for the next document.
template <typename Read>
auto parsed(dom::parser &parser, QByteArrayView bytes, qsizetype room, const MappedFile *file, Read read)
    -> std::optional<decltype(read(dom::element(), false))>
{
    dom::element root;
    const auto size = std::size_t(bytes.size());
    const bool grown = parser.capacity() < size;
    // The buffers are written once, front to back, at least `size` bytes of
    // each: large pages spare a page fault every 4 KB.
    // The document's buffers are otherwise made inside parse(), too late
    // for the advice.
    if (grown && parser.allocate(size, parser.max_depth()) == simdjson::SUCCESS &&
        parser.doc.allocate(size) == simdjson::SUCCESS) {
        LargePages::advise(parser.doc.tape.get(), size);
        LargePages::advise(parser.doc.string_buf.get(), size);
        LargePages::advise(parser.implementation->structural_indexes.get(), size);
    }
    simdjson::error_code error;
    simdjson::padded_string copy;
    std::optional<bool> anyRaw;
    if (file) {
        // The parse copies every text out of the input: the records never
        // read the file's pages, which may go once this returns.
        const bool read = file->guarded([&] {
            error = parser.parse(reinterpret_cast<const uint8_t *>(bytes.constData()), size, false).get(root);
            if (!error)
                anyRaw = holdsRawMark(bytes);
        });
        if (!read) {
            // Cut short inside the parse: its state is not to be trusted.
            parser = dom::parser();
            return std::nullopt;
        }
    } else if (room >= qsizetype(simdjson::SIMDJSON_PADDING)) {
        error = parser.parse(reinterpret_cast<const uint8_t *>(bytes.constData()), size, false).get(root);
    } else {
        copy = simdjson::padded_string(bytes.constData(), size);
        error = parser.parse(copy).get(root);
    }
    if (error)
        return std::nullopt;
    // The structural characters' positions serve the parse alone.
    if (grown)
        LargePages::release(parser.implementation->structural_indexes.get(),
                            (std::size_t(parser.implementation->n_structural_indexes) + 1) * sizeof(std::uint32_t));
    std::optional<OpeningMarks> marks;
    if (anyRaw)
        marks.emplace(*anyRaw);
    else
        marks.emplace(bytes);
    const ReadingMarks reading(&*marks);
    try {
        return read(root, grown);
    } catch (const Undecided &) {
        return std::nullopt;
    }
}

// The launch's read, which never makes the whole file's parsed document
// (the fresh memory for it was most of the read's time): a first pass over
// the mapped file finds where each record lies, then each conversation is
// parsed on its own into a small parser, and its messages are parsed again
// from the file when they are built.

// The file the pending messages are built from: mapped until the last of
// them is built.
struct LaunchSource {
    std::shared_ptr<const MappedFile> file;
    bool anyRaw = false;
};

// Where the library's lists lie in the file. Only for the plain shape our
// writer gives it: anything else (an unknown or repeated key, an escaped
// key, a value that is not a list) goes to the whole file's parse, which
// decides as the document reader does.
struct LaunchSpans {
    std::vector<std::string_view> conversations;
    std::string_view projects;
    std::string_view agents;
};

// Runs `read` on `span`, bytes of `file`, parsed with `parser` (the file's
// bytes past `span` cover the parser's look-ahead). Nothing when the bytes
// are not JSON, or the file was cut short under the parse.
template <typename Read>
auto readSpan(dom::parser &parser, const MappedFile &file, std::string_view span, Read read)
    -> std::optional<decltype(read(dom::element()))>
{
    dom::element root;
    simdjson::error_code error = simdjson::UNINITIALIZED;
    if (!file.guarded([&] {
            error = parser.parse(reinterpret_cast<const uint8_t *>(span.data()), span.size(), false).get(root);
        })) {
        // Cut short inside the parse: its state is not to be trusted.
        parser = dom::parser();
        return std::nullopt;
    }
    if (error)
        return std::nullopt;
    return read(root);
}

// Walks the structural characters' positions of `bytes` (`index`, `count`
// of them) for the library's plain shape. False where the whole file's parse
// is to decide: that parse checks what this walk does not look into, and
// each span is parsed whole when it is read.
bool walkLibrary(const char *bytes, const std::uint32_t *index, std::uint32_t count, LaunchSpans &spans)
{
    const auto at = [&](std::uint32_t k) { return bytes[index[k]]; };
    // The token after the value that opens at `k`, or `count` when it never ends.
    const auto after = [&](std::uint32_t k) {
        if (at(k) != '{' && at(k) != '[')
            return k + 1;
        int depth = 0;
        for (; k < count; ++k) {
            const char c = at(k);
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return k + 1;
        }
        return count;
    };
    const auto span = [&](std::uint32_t from, std::uint32_t to) {
        return std::string_view(bytes + index[from], index[to] - index[from]);
    };
    if (count < 2 || at(0) != '{')
        return false;
    bool conversations = false;
    bool projects = false;
    bool agents = false;
    std::uint32_t k = 1;
    while (true) {
        // A key, its colon, and a list.
        if (k + 2 >= count || at(k) != '"' || at(k + 1) != ':' || at(k + 2) != '[')
            return false;
        std::uint32_t end = index[k + 1];
        while (end > index[k] + 1 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t' || bytes[end - 1] == '\n' ||
                                      bytes[end - 1] == '\r'))
            --end;
        if (end <= index[k] + 1 || bytes[end - 1] != '"')
            return false;
        const std::string_view key(bytes + index[k] + 1, end - 1 - (index[k] + 1));
        // An escaped key is the whole parse's to read.
        if (key.find('\\') != std::string_view::npos)
            return false;
        k += 2;
        if (key == "conversations" && !conversations) {
            conversations = true;
            ++k;
            if (k < count && at(k) == ']') {
                ++k;
            } else {
                while (true) {
                    // A conversation that is not an object is the whole parse's to word.
                    if (k >= count || at(k) != '{')
                        return false;
                    const std::uint32_t next = after(k);
                    if (next >= count)
                        return false;
                    spans.conversations.push_back(span(k, next));
                    k = next + 1;
                    if (at(next) == ']')
                        break;
                    if (at(next) != ',')
                        return false;
                }
            }
        } else if ((key == "projects" && !projects) || (key == "agents" && !agents)) {
            (key == "projects" ? projects : agents) = true;
            const std::uint32_t next = after(k);
            if (next >= count)
                return false;
            (key == "projects" ? spans.projects : spans.agents) = span(k, next);
            k = next;
        } else {
            return false;
        }
        if (k >= count)
            return false;
        if (at(k) == '}')
            break;
        if (at(k) != ',')
            return false;
        ++k;
    }
    // Nothing may follow the library.
    return k + 1 == count && conversations && projects;
}

// Nothing where the whole file's parse is to decide.
std::optional<LaunchSpans> launchSpans(const MappedFile &file)
{
    const QByteArrayView bytes = file.bytes();
    const auto size = std::size_t(bytes.size());
    // The positions are written once, front to back: in large pages of
    // their own (the parser's buffer starts inside a large page, whose small
    // pages would each cost a fault), as many as the parser makes room for.
    const std::size_t positionCount = (size + 63) / 64 * 64 + 2 + 7;
    std::optional<LargePages::Buffer> positions = LargePages::Buffer::make(positionCount * sizeof(std::uint32_t));
    dom::parser parser;
    if (!positions || parser.allocate(size, parser.max_depth()) != simdjson::SUCCESS)
        return std::nullopt;
    std::unique_ptr<std::uint32_t[]> &indexes = parser.implementation->structural_indexes;
    indexes.reset(reinterpret_cast<std::uint32_t *>(positions->data()));
    // Lent to the parser, which would otherwise delete it.
    const struct Lent {
        std::unique_ptr<std::uint32_t[]> &indexes;
        ~Lent() { (void)indexes.release(); }
    } lent{indexes};
    LaunchSpans spans;
    bool plain = false;
    // The walk only reads: a page lost under it costs the read.
    const bool read = file.guarded([&] {
        // The first stage alone: where each structural character and value
        // lies, with the bytes checked as UTF-8 and every string closed.
        if (parser.implementation->stage1(reinterpret_cast<const uint8_t *>(bytes.constData()), size,
                                          simdjson::stage1_mode::regular) != simdjson::SUCCESS)
            return;
        plain = walkLibrary(bytes.constData(), parser.implementation->structural_indexes.get(),
                            parser.implementation->n_structural_indexes, spans);
    });
    if (!read || !plain)
        return std::nullopt;
    return spans;
}

// The library from the spans, as libraryFrom would read it from the whole
// file's parse.
std::optional<Library> libraryFromSpans(const LaunchSpans &spans, const std::shared_ptr<LaunchSource> &source)
{
    const MappedFile &file = *source->file;
    const QString conversationsKey = QStringLiteral("conversations");
    // The messages are parsed again from their conversation's bytes.
    const auto pendIn = [&source](std::string_view span) -> Pend {
        return [span, &source](dom::array array, const QString &key) {
            return pendingMessages(array, key, [span, source, key] {
                return builtAsChecked([&] {
                    dom::parser parser;
                    return readSpan(parser, *source->file, span, [&source, &key](dom::element root) {
                        // The conversation's keys are read again: under the
                        // first read's decision, on whichever thread builds.
                        OpeningMarks marks(source->anyRaw);
                        const ReadingMarks reading(&marks);
                        const Fields fields(conversationKeys, root.get_object().value_unsafe());
                        return builtMessages(fields.required(2).get_array().value_unsafe(), key, source->anyRaw);
                    });
                });
            });
        };
    };
    const auto isJson = [](dom::element) { return true; };
    Library library;
    // On this thread alone, one conversation after another: at launch this
    // is the preload's own thread, and the other cores stay free for the
    // interface as it starts (spread over the pool, the read held the
    // window back on a machine of two cores).
    dom::parser parser;
    QList<Conversation> conversations;
    conversations.reserve(qsizetype(spans.conversations.size()));
    std::exception_ptr error;
    for (std::size_t index = 0; index < spans.conversations.size(); ++index) {
        const std::string_view span = spans.conversations[index];
        // After a fault, the rest is only looked at for bytes that are not
        // JSON, which leave the whole file to the document reader.
        if (error) {
            if (!readSpan(parser, file, span, isJson))
                return std::nullopt;
            continue;
        }
        try {
            const Pend pend = pendIn(span);
            std::optional<Conversation> conversation = readSpan(parser, file, span, [&](dom::element root) {
                return elementOf(root, conversationsKey, qsizetype(index),
                                 [&pend](dom::object object) { return conversationFrom(object, pend); });
            });
            if (!conversation)
                return std::nullopt;
            conversations.append(std::move(*conversation));
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!readSpan(parser, file, spans.projects, isJson) ||
        (!spans.agents.empty() && !readSpan(parser, file, spans.agents, isJson)))
        return std::nullopt;
    if (error)
        std::rethrow_exception(error);
    library.conversations = std::move(conversations);
    const std::optional<QList<Project>> projects = readSpan(parser, file, spans.projects, [](dom::element root) {
        const QString key = QStringLiteral("projects");
        return listOf<Project>(arrayOf(root, key), key, &projectFrom);
    });
    if (!projects)
        return std::nullopt;
    library.projects = *projects;
    if (!spans.agents.empty()) {
        const std::optional<QList<AgentConfig>> agents = readSpan(parser, file, spans.agents, [](dom::element root) {
            const QString key = QStringLiteral("agents");
            return listOf<AgentConfig>(arrayOf(root, key), key, &agentFrom);
        });
        if (!agents)
            return std::nullopt;
        library.agents = *agents;
    }
    return library;
}

} // namespace LibraryReaderDetail

namespace LibraryReader {

using namespace LibraryReaderDetail;

namespace {

// With a `source` (its parser reads the bytes), the messages are left
// pending on it.
std::optional<Library> libraryFrom(QByteArrayView bytes, qsizetype room, const MappedFile *file,
                                   const std::shared_ptr<Source> &source = nullptr)
{
    dom::parser &parser = source ? source->parser : threadParser();
    return parsed(parser, bytes, room, file, [&source](dom::element root, bool giveBack) {
        // The launch's read: where the parse ends and the records' building starts.
        if (source)
            StartupTrace::mark("preload: parsed");
        if (root.is_array())
            throw DecodingError(L("La bibliothèque n’est pas un objet JSON."));
        // A bare value at the top is left to the document reader's own rules.
        if (!root.is_object())
            throw Undecided();
        const Fields fields(libraryKeys, root.get_object().value_unsafe());
        Library library;
        if (source)
            source->anyRaw = openingMarks->anyRaw();
        library.conversations = conversationList(arrayOf(fields.required(0), fields.key(0)), fields.key(0), giveBack,
                                                 source ? pendOn(source) : Pend());
        library.projects = listOf<Project>(arrayOf(fields.required(1), fields.key(1)), fields.key(1), &projectFrom);
        if (const dom::element *agents = fields.optional(2))
            library.agents = listOf<AgentConfig>(arrayOf(*agents, fields.key(2)), fields.key(2), &agentFrom);
        return library;
    });
}

} // namespace

std::optional<Library> library(const QByteArray &bytes)
{
    return libraryFrom(bytes, bytes.capacity() - bytes.size(), nullptr);
}

std::optional<Library> library(const MappedFile &file)
{
    return libraryFrom(file.bytes(), 0, &file);
}

std::optional<Library> libraryAtLaunch(const std::shared_ptr<const MappedFile> &file)
{
    std::optional<Library> library;
    if (const std::optional<LaunchSpans> spans = launchSpans(*file)) {
        StartupTrace::mark("preload: parsed");
        auto source = std::make_shared<LaunchSource>();
        source->file = file;
        if (!file->guarded([&source, &file] { source->anyRaw = holdsRawMark(file->bytes()); }))
            return std::nullopt;
        OpeningMarks marks(source->anyRaw);
        const ReadingMarks reading(&marks);
        try {
            library = libraryFromSpans(*spans, source);
        } catch (const Undecided &) {
            return std::nullopt;
        }
    } else {
        library = libraryFrom(file->bytes(), 0, file.get(), std::make_shared<Source>());
    }
    if (!library)
        return std::nullopt;
    // The conversation a store selects first is shown at once: built here.
    const auto shown = std::find_if(library->conversations.cbegin(), library->conversations.cend(),
                                    [](const Conversation &c) { return !c.isTrashed() && !c.isArchived(); });
    if (shown != library->conversations.cend())
        shown->messages.build();
    return library;
}

void releaseMemory()
{
    threadParser() = dom::parser();
}

std::optional<QList<Conversation>> conversations(const QByteArray &bytes)
{
    return parsed(
        threadParser(), bytes, bytes.capacity() - bytes.size(), nullptr, [](dom::element root, bool giveBack) {
            if (root.is_object())
                throw DecodingError(L("Le fichier ne contient pas une liste de conversations."));
            if (!root.is_array())
                throw Undecided();
            return conversationList(root.get_array().value_unsafe(), QStringLiteral("conversations"), giveBack);
        });
}

} // namespace LibraryReader
