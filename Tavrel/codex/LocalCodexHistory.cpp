/*
 * Answers "list", "read" and "projectRead" requests from Codex's local files. The SQLite database
 * tells which threads exist and where each one's rollout file lies; the messages themselves come
 * from that file, one JSON object per line. perform() picks the operation, rows() runs every query
 * over a read-only connection of its own, and read() joins the title from the database with the
 * messages from the file. Failures leave as BridgeError with a text for the user rather than as a
 * partial reply.
 */
#include "Tavrel/codex/LocalCodexHistory.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"
#include "Tavrel/platform/DataPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// The first refused size of a rollout file, in bytes; the largest accepted one is 149999999.
constexpr qint64 rolloutCap = 150'000'000;
constexpr int busyMilliseconds = 2000;
constexpr qint64 maximumOffset = 1'000'000;
// The list query asks for one row more than this, as a literal 101 in its SQL text: change both
// together.
constexpr int pageSize = 100;

[[noreturn]] void unavailableDatabase()
{
    throw BridgeError(L("Les projets Codex locaux sont indisponibles."));
}
[[noreturn]] void unavailableConversation()
{
    throw BridgeError(L("Conversation indisponible."));
}

// Types come from the SQLite header through decltype. Each member must also be assigned in the
// loader below before it is called.
struct Sqlite {
    decltype(&::sqlite3_open_v2) sqlite3_open_v2;
    decltype(&::sqlite3_busy_timeout) sqlite3_busy_timeout;
    decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2;
    decltype(&::sqlite3_bind_text) sqlite3_bind_text;
    decltype(&::sqlite3_step) sqlite3_step;
    decltype(&::sqlite3_column_count) sqlite3_column_count;
    decltype(&::sqlite3_column_name) sqlite3_column_name;
    decltype(&::sqlite3_column_text) sqlite3_column_text;
    decltype(&::sqlite3_column_bytes) sqlite3_column_bytes;
    decltype(&::sqlite3_finalize) sqlite3_finalize;
    decltype(&::sqlite3_close_v2) sqlite3_close_v2;
};

const LazyLibrary::Functions<Sqlite> sqliteFunctions(SystemLibraries::sqlite, [](LazyLibrary &library,
                                                                                 Sqlite &functions) {
    functions.sqlite3_open_v2 = TAVREL_LAZY_FUNCTION(library, sqlite3_open_v2);
    functions.sqlite3_busy_timeout = TAVREL_LAZY_FUNCTION(library, sqlite3_busy_timeout);
    functions.sqlite3_prepare_v2 = TAVREL_LAZY_FUNCTION(library, sqlite3_prepare_v2);
    functions.sqlite3_bind_text = TAVREL_LAZY_FUNCTION(library, sqlite3_bind_text);
    functions.sqlite3_step = TAVREL_LAZY_FUNCTION(library, sqlite3_step);
    functions.sqlite3_column_count = TAVREL_LAZY_FUNCTION(library, sqlite3_column_count);
    functions.sqlite3_column_name = TAVREL_LAZY_FUNCTION(library, sqlite3_column_name);
    functions.sqlite3_column_text = TAVREL_LAZY_FUNCTION(library, sqlite3_column_text);
    functions.sqlite3_column_bytes = TAVREL_LAZY_FUNCTION(library, sqlite3_column_bytes);
    functions.sqlite3_finalize = TAVREL_LAZY_FUNCTION(library, sqlite3_finalize);
    functions.sqlite3_close_v2 = TAVREL_LAZY_FUNCTION(library, sqlite3_close_v2);
});

// Opened at the first read: without it Codex's local history is unavailable.
const Sqlite &sqlite()
{
    if (const Sqlite *functions = sqliteFunctions.get())
        return *functions;
    unavailableDatabase();
}

// Closes what it holds on every way out.
struct Connection {
    sqlite3 *database = nullptr;
    sqlite3_stmt *statement = nullptr;
    ~Connection()
    {
        // Something was opened only when the library was there.
        if (const Sqlite *functions = database ? sqliteFunctions.get() : nullptr) {
            // The statement belongs to the connection and goes first. Finalizing a null statement
            // does nothing, so a connection whose query was never prepared takes the same way out.
            functions->sqlite3_finalize(statement);
            functions->sqlite3_close_v2(database);
        }
    }
};

// A missing key and a value that is not text both give an empty string, so callers need no type
// checks of their own.
QString text(const QJsonObject &request, const char *key)
{
    const QJsonValue value = request.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Collects messages from two kinds of records into separate lists and returns only one of them:
// the response items when there is at least one, else the events. Mixing them could show a message
// twice when the file holds it in both forms.
QJsonArray messagesFromRollout(const QByteArray &content)
{
    QJsonArray responses;
    QJsonArray events;
    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // A line that does not parse, such as one still being written, is passed over and the rest
        // of the file still counts.
        if (!document.isObject())
            continue;
        const QJsonObject object = document.object();
        const QJsonValue payloadValue = object.value(QStringLiteral("payload"));
        if (!payloadValue.isObject())
            continue;
        const QJsonObject payload = payloadValue.toObject();
        const QString type = object.value(QStringLiteral("type")).toString();
        const QString payloadType = payload.value(QStringLiteral("type")).toString();
        const QString role = payload.value(QStringLiteral("role")).toString();
        if (type == QStringLiteral("response_item") && payloadType == QStringLiteral("message") &&
            (role == QStringLiteral("user") || role == QStringLiteral("assistant"))) {
            QStringList parts;
            const QJsonValue contentValue = payload.value(QStringLiteral("content"));
            const QJsonArray items = contentValue.isArray() ? contentValue.toArray() : QJsonArray();
            // One item that is not an object discards the whole message instead of showing part of
            // it. An empty array passes this test but yields no text, so it adds no message
            // either.
            const bool allObjects =
                std::all_of(items.begin(), items.end(), [](const QJsonValue &v) { return v.isObject(); });
            if (allObjects) {
                for (const QJsonValue &itemValue : items) {
                    const QJsonObject item = itemValue.toObject();
                    const QString itemType = item.value(QStringLiteral("type")).toString();
                    const QJsonValue itemText = item.value(QStringLiteral("text"));
                    if ((itemType == QStringLiteral("input_text") || itemType == QStringLiteral("output_text") ||
                         itemType == QStringLiteral("text")) &&
                        itemText.isString())
                        parts.append(itemText.toString());
                }
            }
            // The text items of a message become one text: "a" and "b" give "a", a line break,
            // "b". Items of other types leave no trace, and a message made only of them is
            // dropped.
            const QString joined = parts.join(QLatin1Char('\n'));
            if (!joined.isEmpty())
                responses.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("text"), joined}});
            continue;
        }
        if (type == QStringLiteral("event_msg") &&
            (payloadType == QStringLiteral("user_message") || payloadType == QStringLiteral("agent_message"))) {
            const QJsonValue message = payload.value(QStringLiteral("message"));
            if (message.isString() && !message.toString().isEmpty()) {
                const QString eventRole = payloadType == QStringLiteral("user_message") ? QStringLiteral("user")
                                                                                        : QStringLiteral("assistant");
                events.append(
                    QJsonObject{{QStringLiteral("role"), eventRole}, {QStringLiteral("text"), message.toString()}});
            }
        }
    }
    return responses.isEmpty() ? events : responses;
}

} // namespace

namespace LocalCodexHistory {

QString root()
{
    return DataPaths::home() + QStringLiteral("/.codex");
}

// Runs one query and returns each row as a map from column name to text. A NULL column is left out
// of its map, so contains() tells NULL from an empty text. Parameters are bound in order and as
// text, whatever the column's type.
QList<Row> rows(const QString &statement, const QStringList &parameters, const QString &folder)
{
    Connection connection;
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/state_5.sqlite"));
    // SQLite may hand back a handle even when opening fails; it already lies in the connection,
    // which closes it during the throw.
    if (sqlite().sqlite3_open_v2(path.constData(), &connection.database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        unavailableDatabase();
    // The agent may be writing: wait for its lock instead of failing at once.
    sqlite().sqlite3_busy_timeout(connection.database, busyMilliseconds);
    const QByteArray sql = statement.toUtf8();
    // Preparation also fails when the database lacks a table or column named in the query.
    if (sqlite().sqlite3_prepare_v2(connection.database, sql.constData(), -1, &connection.statement, nullptr) !=
        SQLITE_OK)
        unavailableConversation();
    for (int index = 0; index < parameters.size(); ++index) {
        const QByteArray value = parameters.at(index).toUtf8();
        // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it copy the text, which is
        // needed because the byte array dies at the end of this pass, before the first step.
        sqlite().sqlite3_bind_text(connection.statement, index + 1, value.constData(), int(value.size()),
                                   SQLITE_TRANSIENT);
    }
    QList<Row> result;
    for (;;) {
        const int step = sqlite().sqlite3_step(connection.statement);
        if (step == SQLITE_DONE)
            break;
        // A short list would pass for the whole history: fail instead.
        if (step != SQLITE_ROW)
            unavailableDatabase();
        Row row;
        const int columns = sqlite().sqlite3_column_count(connection.statement);
        for (int column = 0; column < columns; ++column) {
            const char *name = sqlite().sqlite3_column_name(connection.statement, column);
            if (!name)
                continue;
            const unsigned char *value = sqlite().sqlite3_column_text(connection.statement, column);
            if (!value)
                continue;
            // Asked after the text: fetching a number as text converts it, and the length must be
            // that of the converted form. Using the length also keeps text behind an embedded zero
            // byte.
            const int bytes = sqlite().sqlite3_column_bytes(connection.statement, column);
            row.insert(QString::fromUtf8(name), QString::fromUtf8(reinterpret_cast<const char *>(value), bytes));
        }
        result.append(row);
    }
    return result;
}

// Looks up the thread, checks that its file lies in the Codex folder, then reads and parses it. An
// unknown id, a NULL path and a file that fails a check all end in the same message.
QJsonObject read(const QString &threadId, const QString &folder)
{
    const QList<Row> found =
        rows(QStringLiteral("SELECT title,rollout_path FROM threads WHERE id=? LIMIT 1"), {threadId}, folder);
    if (found.isEmpty() || !found.first().contains(QStringLiteral("rollout_path")))
        unavailableConversation();
    const Row &row = found.first();
    // Canonical paths have their links and ".." parts resolved, so the prefix test below compares
    // real places. A path that does not exist gives an empty string.
    const QString file = QFileInfo(row.value(QStringLiteral("rollout_path"))).canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath();
    // The added slash makes the match end at a folder boundary: with the base "/home/u/.codex", a
    // file in "/home/u/.codex-old" does not pass.
    if (file.isEmpty() || base.isEmpty() || !file.startsWith(base + QLatin1Char('/')) ||
        QFileInfo(file).suffix() != QStringLiteral("jsonl"))
        unavailableConversation();
    struct stat info {};
    // A failed stat is not an error here; the capped read below then decides.
    if (::stat(QFile::encodeName(file).constData(), &info) == 0 && info.st_size >= rolloutCap)
        unavailableConversation();
    const std::optional<QByteArray> content = AtomicFile::readCapped(file, rolloutCap - 1);
    if (!content)
        unavailableConversation();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The text is not used, but converting to QString is what runs the decoder and sets its error
    // state. One invalid sequence refuses the whole conversation, where the line parser would
    // merely skip that line.
    [[maybe_unused]] const QString decoded = decoder.decode(*content);
    if (decoder.hasError())
        unavailableConversation();
    return QJsonObject{
        {QStringLiteral("title"), row.value(QStringLiteral("title"), QStringLiteral("Codex"))},
        {QStringLiteral("messages"), messagesFromRollout(*content)},
    };
}

QJsonObject perform(const QJsonObject &request, const QString &folder)
{
    const QString op = text(request, "op");
    if (op == QStringLiteral("list")) {
        bool parsed = false;
        // The cursor is simply the row offset as decimal text. An absent or unreadable one starts
        // at the first page, and a negative one is raised to 0.
        qint64 offset = text(request, "cursor").toLongLong(&parsed);
        if (!parsed)
            offset = 0;
        offset = std::clamp<qint64>(offset, 0, maximumOffset);
        // Only a JSON true selects archived threads; a text "true" or a number 1 lists the others.
        const QString archived =
            request.value(QStringLiteral("archived")) == QJsonValue(true) ? QStringLiteral("1") : QStringLiteral("0");
        const QList<Row> found = rows(
            QStringLiteral(
                "SELECT id,title,preview FROM threads WHERE archived=? ORDER BY updated_at DESC LIMIT 101 OFFSET ?"),
            {archived, QString::number(offset)}, folder);
        QJsonArray threads;
        for (qsizetype index = 0; index < std::min<qsizetype>(found.size(), pageSize); ++index) {
            const Row &row = found.at(index);
            const QString preview = row.value(QStringLiteral("preview"));
            // An empty title is kept; the preview steps in only when the title is NULL, and the
            // fixed name only when both are.
            QString title = row.contains(QStringLiteral("title"))     ? row.value(QStringLiteral("title"))
                            : row.contains(QStringLiteral("preview")) ? preview
                                                                      : QStringLiteral("Codex");
            threads.append(QJsonObject{{QStringLiteral("id"), row.value(QStringLiteral("id"))},
                                       {QStringLiteral("title"), title},
                                       {QStringLiteral("preview"), preview}});
        }
        // The extra row is never returned; it only shows that more follow. At offset 200, 101 rows
        // give 100 threads and the cursor "300", while 100 rows give a null cursor.
        const QJsonValue cursor =
            found.size() > pageSize ? QJsonValue(QString::number(offset + pageSize)) : QJsonValue(QJsonValue::Null);
        return QJsonObject{{QStringLiteral("threads"), threads}, {QStringLiteral("cursor"), cursor}};
    }
    if (op == QStringLiteral("read"))
        return read(text(request, "id"), folder);
    // Reads every thread of the project without paging. Each read() opens the database again, and
    // one unavailable conversation throws and so fails the whole reply.
    if (op == QStringLiteral("projectRead")) {
        const QList<Row> found =
            rows(QStringLiteral("SELECT id FROM threads WHERE project_id=? ORDER BY updated_at DESC"),
                 {text(request, "id")}, folder);
        QJsonArray conversations;
        for (const Row &row : found) {
            const QString id = row.value(QStringLiteral("id"));
            QJsonObject reply = read(id, folder);
            // read() returns only the title and messages, so the id is added here to tell the
            // conversations apart.
            reply.insert(QStringLiteral("id"), id);
            conversations.append(reply);
        }
        return QJsonObject{{QStringLiteral("conversations"), conversations}};
    }
    // A missing "op" arrives here too, as an empty text.
    throw BridgeError(L("Opération inconnue."));
}

} // namespace LocalCodexHistory
