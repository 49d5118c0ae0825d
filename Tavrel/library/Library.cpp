/*
 * Turns the whole library into JSON bytes and back. Reading tries the streaming LibraryReader
 * first and falls back to a QJsonDocument passed through fromJson(), which also settles the error
 * to report. Writing skips QJsonObject: one helper per record type feeds a JsonWriter with keys in
 * a fixed, hand-sorted order, and encode() simply joins what encodeParts() produces. In a large
 * library the conversations are written in chunks on the background pool, then placed in order
 * between the head and the tail of the document.
 */
#include "Tavrel/library/Library.h"

#include "Tavrel/library/JsonDocumentReader.h"
#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <exception>

using namespace RecordJson;

// Agents stay unset when optionalArray() yields nothing. Unset and empty differ: toJson() leaves
// the key out for the former and writes an empty array for the latter.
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

// Accepts only the four white-space characters of JSON. Zero bytes count as blank too, since
// all_of() is true for an empty range.
bool isBlankDocument(const QByteArray &bytes)
{
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

QJsonDocument parse(const QByteArray &bytes)
{
    // Checked before parsing so that an empty file gets its own message instead of a syntax error
    // at some position.
    if (isBlankDocument(bytes))
        throw DecodingError(L("Le fichier est vide."));
    QJsonParseError error{};
    QJsonDocument document = JsonDocumentReader::read(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(L("Le fichier n’est pas un JSON valide (position %d).", qint64(error.offset)));
    return document;
}

// The library document is written straight from the records, keys in
// code-point order at every level; the orders below are the sorted field
// names of each record.

double finite(double value, const char *key)
{
    // JsonWriter::number() would write null for NaN or an infinity, silently losing the value, so
    // numbers from records pass through here first.
    if (!std::isfinite(value))
        RecordJson::fail(QLatin1String(key), "not a finite number");
    return value;
}

// This and the other optional-field helpers write neither key nor value when the field is unset. A
// string that is set but empty is still written, as "", so the two states stay apart in the file.
void writeString(JsonWriter &out, const char *key, const std::optional<QString> &value)
{
    if (value) {
        out.key(QLatin1StringView(key));
        out.string(*value);
    }
}

void writeString(JsonWriter &out, const char *key, const OptionalText &value)
{
    if (value) {
        out.key(QLatin1StringView(key));
        out.string(*value);
    }
}

void writeBool(JsonWriter &out, const char *key, const std::optional<bool> &value)
{
    if (value) {
        out.key(QLatin1StringView(key));
        out.boolean(*value);
    }
}

void writeNumber(JsonWriter &out, const char *key, const std::optional<double> &value)
{
    if (value) {
        out.key(QLatin1StringView(key));
        // The key is already in the buffer when finite() refuses the number. A writer that was
        // interrupted this way holds a partial document and must be dropped.
        out.number(finite(*value, key));
    }
}

void writeUuid(JsonWriter &out, const char *key, const std::optional<QUuid> &value)
{
    if (value) {
        out.key(QLatin1StringView(key));
        out.uuid(*value);
    }
}

template <typename Map, typename WriteValue>
void writeMap(JsonWriter &out, const char *key, const std::optional<Map> &map, WriteValue writeValue)
{
    if (!map)
        return;
    out.key(QLatin1StringView(key));
    // Sorting iterators avoids copying keys and values; they stay valid because the map is not
    // changed meanwhile.
    QList<typename Map::const_iterator> entries;
    entries.reserve(map->size());
    for (auto it = map->constBegin(); it != map->constEnd(); ++it)
        entries.append(it);
    // QMap orders by UTF-16 units; the file wants code points.
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return JsonWriter::codePointLess(a.key(), b.key()); });
    out.beginObject();
    for (const auto &it : entries) {
        out.key(QStringView(it.key()));
        writeValue(it.value());
    }
    out.endObject();
}

// The order of the calls is the order in the file, as JsonWriter neither sorts nor checks keys. A
// new field has to be put at its sorted place: "reasoningEffort" precedes "role" because e sorts
// before o, whatever the order in the struct.
void writeMessage(JsonWriter &out, const ChatMessage &m)
{
    out.beginObject();
    writeBool(out, "automaticModel", m.automaticModel);
    writeNumber(out, "createdAt", m.createdAt);
    writeString(out, "engine", m.engine);
    out.key(QLatin1StringView("id"));
    out.uuid(m.id);
    writeString(out, "model", m.model);
    writeString(out, "reasoningEffort", m.reasoningEffort);
    out.key(QLatin1StringView("role"));
    out.string(m.role);
    writeString(out, "routingReason", m.routingReason);
    out.key(QLatin1StringView("text"));
    out.string(m.text);
    out.endObject();
}

void writeDocument(JsonWriter &out, const TavrelDocument &d)
{
    out.beginObject();
    out.key(QLatin1StringView("id"));
    out.uuid(d.id);
    out.key(QLatin1StringView("name"));
    out.string(d.name);
    out.key(QLatin1StringView("text"));
    out.string(d.text);
    out.endObject();
}

// Unset optional fields leave no trace, while id, messages, title and updated are written for
// every conversation, messages even when the list is empty.
void writeConversation(JsonWriter &out, const Conversation &c)
{
    out.beginObject();
    writeUuid(out, "agentID", c.agentID);
    writeMap(out, "apiModels", c.apiModels, [&out](const QString &model) { out.string(model); });
    writeBool(out, "archived", c.archived);
    writeBool(out, "automaticEngine", c.automaticEngine);
    writeMap(out, "automaticModels", c.automaticModels, [&out](bool automatic) { out.boolean(automatic); });
    // Settings that are present but have no field set still give an empty object, which keeps them
    // distinct from absent settings.
    if (c.codexSettings) {
        out.key(QLatin1StringView("codexSettings"));
        out.beginObject();
        writeString(out, "effort", c.codexSettings->effort);
        writeString(out, "model", c.codexSettings->model);
        writeString(out, "serviceTier", c.codexSettings->serviceTier);
        out.endObject();
    }
    if (c.documents) {
        out.key(QLatin1StringView("documents"));
        out.beginArray();
        for (const TavrelDocument &document : *c.documents)
            writeDocument(out, document);
        out.endArray();
    }
    writeNumber(out, "duration", c.duration);
    writeString(out, "engine", c.engine);
    writeString(out, "failure", c.failure);
    out.key(QLatin1StringView("id"));
    out.uuid(c.id);
    if (c.memoryTitles) {
        out.key(QLatin1StringView("memoryTitles"));
        out.beginArray();
        for (const QString &title : *c.memoryTitles)
            out.string(title);
        out.endArray();
    }
    out.key(QLatin1StringView("messages"));
    out.beginArray();
    for (const ChatMessage &message : c.messages)
        writeMessage(out, message);
    out.endArray();
    // The key in the file differs from the field's name. It also fixes the sorted place of this
    // line, so renaming the field must change neither.
    writeBool(out, "pendingMacApproval", c.pendingComputerApproval);
    writeUuid(out, "projectID", c.projectID);
    writeString(out, "providerModel", c.providerModel);
    writeUuid(out, "scheduledTaskID", c.scheduledTaskID);
    // "source" is a prefix of "sourceID", and the shorter key sorts first.
    writeString(out, "source", c.source);
    writeString(out, "sourceID", c.sourceID);
    out.key(QLatin1StringView("title"));
    out.string(c.title);
    writeNumber(out, "trashedAt", c.trashedAt);
    out.key(QLatin1StringView("updated"));
    out.number(finite(c.updated, "updated"));
    out.endObject();
}

void writeProject(JsonWriter &out, const Project &p)
{
    out.beginObject();
    out.key(QLatin1StringView("id"));
    out.uuid(p.id);
    out.key(QLatin1StringView("instructions"));
    out.string(p.instructions);
    out.key(QLatin1StringView("name"));
    out.string(p.name);
    writeString(out, "sourceID", p.sourceID);
    out.endObject();
}

void writeAgent(JsonWriter &out, const AgentConfig &a)
{
    out.beginObject();
    out.key(QLatin1StringView("engine"));
    out.string(a.engine);
    out.key(QLatin1StringView("id"));
    out.uuid(a.id);
    out.key(QLatin1StringView("instructions"));
    out.string(a.instructions);
    out.key(QLatin1StringView("name"));
    out.string(a.name);
    out.key(QLatin1StringView("orchestrator"));
    out.boolean(a.orchestrator);
    // Written even without workers, as an empty array; the workers keep their list order, since
    // only keys are sorted.
    out.key(QLatin1StringView("workers"));
    out.beginArray();
    for (const QUuid &worker : a.workers)
        out.uuid(worker);
    out.endArray();
    out.endObject();
}

} // namespace

void Library::write(JsonWriter &out, const Conversation &conversation)
{
    writeConversation(out, conversation);
}

// Tests the same four numbers that writeConversation() and writeMessage() pass through finite():
// updated, duration, trashedAt and each message's createdAt. A number added to those writers must
// be added here as well, or write() could throw after this returned true.
bool Library::writable(const Conversation &conversation)
{
    // The numbers are all write() can refuse (see finite()).
    const auto finiteOrAbsent = [](const std::optional<double> &value) { return !value || std::isfinite(*value); };
    if (!std::isfinite(conversation.updated) || !finiteOrAbsent(conversation.duration) ||
        !finiteOrAbsent(conversation.trashedAt))
        return false;
    // Messages still to be built were read from JSON, whose numbers are finite.
    if (conversation.messages.isPending())
        return true;
    // Reached only once the messages are built, so walking through them does not trigger that
    // work. An empty list passes.
    return std::all_of(conversation.messages.cbegin(), conversation.messages.cend(),
                       [&](const ChatMessage &message) { return finiteOrAbsent(message.createdAt); });
}

void Library::write(JsonWriter &out, const Project &project)
{
    writeProject(out, project);
}

void Library::write(JsonWriter &out, const AgentConfig &agent)
{
    writeAgent(out, agent);
}

// A blank file skips the streaming reader and goes to parse(), which words the error. When the
// streaming reader returns nothing, the same bytes are read again from the start by the slower
// path, whose outcome is final.
Library Library::decode(const QByteArray &bytes)
{
    // The document reader stays for what the streaming reader leaves to it:
    // malformed files (it words the error) and repeated keys.
    if (!isBlankDocument(bytes)) {
        if (std::optional<Library> library = LibraryReader::library(bytes))
            return std::move(*library);
    }
    const QJsonDocument document = parse(bytes);
    // Valid JSON is not enough: a file holding just [] parses but is refused here.
    if (!document.isObject())
        throw DecodingError(L("La bibliothèque n’est pas un objet JSON."));
    return fromJson(document.object());
}

namespace {

// Result of one chunk: its bytes, or the exception that stopped it, in which case the bytes stay
// empty.
struct WrittenPart {
    QByteArray bytes;
    std::exception_ptr error;
};

// Conversations are written on several threads in large libraries: the
// library is saved on the interface thread after every import. Appends to
// `parts` what follows the writer's bytes so far.
void writeConversations(JsonWriter &out, const QList<Conversation> &conversations, qsizetype depth,
                        QList<QByteArray> &parts)
{
    constexpr qsizetype chunk = 256;
    // Below 512 conversations everything goes into the caller's writer and `parts` is left
    // untouched.
    if (conversations.size() < 2 * chunk) {
        for (const Conversation &conversation : conversations)
            writeConversation(out, conversation);
        return;
    }
    // The first index of each chunk. 600 conversations give 0, 256 and 512, the last chunk holding
    // 88.
    QList<qsizetype> starts;
    for (qsizetype start = 0; start < conversations.size(); start += chunk)
        starts.append(start);
    const BackgroundPool::Waiting waiting;
    // The call returns only when all chunks are done, so the lambda may hold `conversations` by
    // reference. Results come back in the order of `starts`, whichever thread finishes first, and
    // that keeps the conversations in order.
    const QList<WrittenPart> written =
        QtConcurrent::blockingMapped(&BackgroundPool::shared(), starts, [&conversations, depth](qsizetype start) {
            WrittenPart part;
            try {
                // Each chunk has a writer of its own, so the threads share no buffer; `depth`
                // makes its indentation match the place the bytes will take.
                JsonWriter writer = JsonWriter::elements(JsonWriter::Layout::Indented, depth);
                const qsizetype end = std::min(start + chunk, conversations.size());
                for (qsizetype index = start; index < end; ++index)
                    writeConversation(writer, conversations.at(index));
                part.bytes = writer.takeElements();
            } catch (...) {
                // Worker threads pass on no exception of their own.
                part.error = std::current_exception();
            }
            return part;
        });
    // All errors are looked at before anything is moved, so a failure leaves `parts` as it was. If
    // several chunks failed, the earliest one in the list decides the exception.
    for (const WrittenPart &part : written) {
        if (part.error)
            std::rethrow_exception(part.error);
    }
    // Hands over the head of the document, up to the opened array. The writer goes on with an
    // empty buffer but keeps its open containers, so the closing brackets written later still fit.
    parts.append(out.takeWritten());
    for (const WrittenPart &part : written) {
        if (part.bytes.isEmpty())
            continue;
        // Empty before the first chunk, a comma and line feed before the others. The call also
        // records that the array has entries, which endArray() needs to put its bracket on a new
        // line.
        if (QByteArray separator = out.separatorBeforeElements(); !separator.isEmpty())
            parts.append(separator);
        parts.append(part.bytes);
    }
}

} // namespace

QByteArray Library::encode() const
{
    const QList<QByteArray> parts = encodeParts();
    // The usual result for a small library: the single part is already the whole document and
    // needs no joining.
    if (parts.size() == 1)
        return parts.first();
    // Adding up the sizes first allows one allocation for the joined document.
    qsizetype size = 0;
    for (const QByteArray &part : parts)
        size += part.size();
    QByteArray joined;
    joined.reserve(size);
    for (const QByteArray &part : parts)
        joined.append(part);
    return joined;
}

// Agents, conversations and projects are written in that order because it is the sorted order of
// the keys. Concatenating the parts in list order gives the document; a part by itself is not
// valid JSON.
QList<QByteArray> Library::encodeParts() const
{
    QList<QByteArray> parts;
    JsonWriter out;
    out.beginObject();
    if (agents) {
        out.key(QLatin1StringView("agents"));
        out.beginArray();
        for (const AgentConfig &agent : *agents)
            writeAgent(out, agent);
        out.endArray();
    }
    out.key(QLatin1StringView("conversations"));
    out.beginArray();
    // The depth of 2 counts the root object and the conversations array, both open at this point.
    // It must follow any change in nesting.
    writeConversations(out, conversations, 2, parts);
    out.endArray();
    out.key(QLatin1StringView("projects"));
    out.beginArray();
    for (const Project &project : projects)
        writeProject(out, project);
    out.endArray();
    out.endObject();
    // Holds the whole document if the conversations were written in place, otherwise just the tail
    // after the last chunk. With 600 conversations the list has 7 parts: head, three chunks, two
    // separators and this tail.
    parts.append(out.finish());
    return parts;
}

// Works like decode(), with the streaming attempt first and the document reader second, but the
// root must be an array: a full library object is refused.
QList<Conversation> Library::decodeConversationArray(const QByteArray &bytes)
{
    if (!isBlankDocument(bytes)) {
        if (std::optional<QList<Conversation>> conversations = LibraryReader::conversations(bytes))
            return std::move(*conversations);
    }
    const QJsonDocument document = parse(bytes);
    if (!document.isArray())
        throw DecodingError(L("Le fichier ne contient pas une liste de conversations."));
    return decodeList<Conversation>(document.array(), QStringLiteral("conversations"), &Conversation::fromJson);
}
