/*
 * Checks how the local Codex history is listed, titled, read, grouped by project and refused,
 * using small SQLite databases and rollout files made on the spot. Each test creates a TempXdg
 * before its CodexState, because CodexState looks up the home directory while it is being built.
 * Rows go in through thread() and threads(), and message files through writeRollout() with lines
 * from response() and eventLine(). Queries then run through BridgeJob and JobRun, whose result or
 * error text is compared, or go straight to LocalCodexHistory, where failureOf() turns a thrown
 * BridgeError into its message.
 */
#include "CodexTestSupport.h"

#include "Tavrel/codex/LocalCodexHistory.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include "Tavrel/platform/AppLanguage.h"

#include <QTest>

#include <sqlite3.h>

namespace {

// A Codex state database made by the test, in the temporary home's ".codex".
class CodexState {
public:
    CodexState()
    {
        // SQLite creates a missing database file but not a missing folder, so the folder has to
        // exist before the open.
        QDir().mkpath(folder());
        QVERIFY(sqlite3_open(QFile::encodeName(folder() + QStringLiteral("/state_5.sqlite")).constData(), &m_db) ==
                SQLITE_OK);
        // thread() inserts without naming columns, so its seven bindings must follow this order.
        // No column is declared unique, which lets paging() store archived rows under the same ids
        // as active ones.
        exec("CREATE TABLE threads (id TEXT, title TEXT, preview TEXT, archived INTEGER, updated_at INTEGER, "
             "rollout_path TEXT, project_id TEXT)");
        exec("CREATE TABLE projects (id TEXT, name TEXT, position INTEGER)");
    }
    ~CodexState() { sqlite3_close(m_db); }
    static QString folder() { return QDir::homePath() + QStringLiteral("/.codex"); }
    void exec(const char *sql) { QCOMPARE(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
    // Adds one row through a prepared statement. A null variant becomes SQL NULL while an empty
    // but non-null string stays an empty text, a difference titlesFallBack() depends on. An
    // omitted rollout or project is stored as NULL.
    void thread(const QString &id, const QVariant &title, const QVariant &preview, int archived, int updated,
                const QVariant &rollout = {}, const QString &project = {})
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3_prepare_v2(m_db, "INSERT INTO threads VALUES (?,?,?,?,?,?,?)", -1, &statement, nullptr);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The UTF-8 buffer is a
        // temporary that dies at the end of the call, well before sqlite3_step() reads the value.
        const auto bind = [&](int index, const QVariant &value) {
            if (value.isNull())
                sqlite3_bind_null(statement, index);
            else
                sqlite3_bind_text(statement, index, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
        };
        bind(1, id);
        bind(2, title);
        bind(3, preview);
        sqlite3_bind_int(statement, 4, archived);
        sqlite3_bind_int(statement, 5, updated);
        bind(6, rollout);
        // The project is a plain string, so an empty one is turned into a null variant here to be
        // stored as NULL rather than as an empty project id.
        bind(7, project.isEmpty() ? QVariant() : QVariant(project));
        QCOMPARE(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }
    // Adds rows t0, t1 and so on, with the index as updated_at, so the highest index is the most
    // recent: after threads(101) the newest row is t100 and the oldest t0. The single transaction
    // spares SQLite one commit per row.
    void threads(int count, int archived = 0)
    {
        exec("BEGIN");
        for (int index = 0; index < count; ++index)
            thread(QStringLiteral("t%1").arg(index), QStringLiteral("T%1").arg(index), QStringLiteral("p"), archived,
                   index);
        exec("COMMIT");
    }

private:
    sqlite3 *m_db = nullptr;
};

// Writes one compact JSON object per line, creating the parent folders, and returns the path so
// that it can be passed on to thread().
QString writeRollout(const QString &path, const QList<QJsonObject> &lines)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    for (const QJsonObject &line : lines)
        file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
    // Every rollout ends with a line that is not JSON and an empty one, so each test that reads a
    // file successfully also shows that the reader skips such lines instead of failing.
    file.write("not json\n\n");
    return path;
}

// Builds a "response_item" line, whose text sits in a list of typed content parts, unlike the
// single message string of eventLine().
QJsonObject response(const QString &role, const QJsonArray &content)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("response_item")},
                       {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), QStringLiteral("message")},
                                                               {QStringLiteral("role"), role},
                                                               {QStringLiteral("content"), content}}}};
}

QJsonObject eventLine(const QString &type, const QString &message)
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("event_msg")},
        {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("message"), message}}}};
}

QJsonObject textItem(const QString &type, const QString &text)
{
    return QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("text"), text}};
}

// Returns the message of the BridgeError thrown by the function, or a null string when nothing is
// thrown. Comparing with a non-empty message therefore also proves that the call failed.
// Exceptions of other types pass through.
template <typename F> QString failureOf(F function)
{
    try {
        function();
    } catch (const BridgeError &error) {
        return error.message();
    }
    return QString();
}

// Each request gets a job of its own. The map holds strings only, so a flag sent this way arrives
// as text and not as a JSON boolean, which archivedOnlyAsBoolean() makes use of.
JobRun request(const QMap<QString, QString> &request)
{
    BridgeJob job;
    return runJob(job, request);
}

} // namespace

class LocalHistoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // A page holds 100 threads and the cursor is the offset of the next one, written as text. With
    // 101 threads the first page lists t100 down to t1 and returns "100"; asking again with "100"
    // lists only t0 and returns null. Exactly 100 threads fit on one page, so no cursor follows.
    void paging_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<int>("listed");
        QTest::addColumn<QJsonValue>("next");
        QTest::addColumn<QString>("first");
        QTest::newRow("100 threads") << 100 << QString() << 100 << QJsonValue(QJsonValue::Null) << "t99";
        QTest::newRow("101 threads") << 101 << QString() << 100 << QJsonValue(QStringLiteral("100")) << "t100";
        QTest::newRow("second page") << 101 << QStringLiteral("100") << 1 << QJsonValue(QJsonValue::Null) << "t0";
        // A cursor that is not a number, or is negative, gives the first page again instead of an
        // error.
        QTest::newRow("cursor abc") << 101 << QStringLiteral("abc") << 100 << QJsonValue(QStringLiteral("100"))
                                    << "t100";
        // A huge offset is accepted as well, but yields an empty list and a null cursor.
        QTest::newRow("cursor -5") << 101 << QStringLiteral("-5") << 100 << QJsonValue(QStringLiteral("100")) << "t100";
        QTest::newRow("cursor past the cap")
            << 101 << QStringLiteral("5000000") << 0 << QJsonValue(QJsonValue::Null) << QString();
    }

    void paging()
    {
        QFETCH(int, count);
        QFETCH(QString, cursor);
        QFETCH(int, listed);
        QFETCH(QJsonValue, next);
        QFETCH(QString, first);
        TempXdg xdg;
        CodexState state;
        state.threads(count);
        // Three archived rows that must stay out of the result. If they were counted, the "100
        // threads" row would have 103 candidates and return a cursor instead of null.
        state.threads(3, 1);
        BridgeJob job;
        // A null test string stands for no cursor at all. The finished run is moved into a local
        // because the JobRun it comes from is a temporary that ends with this statement.
        const JobRun run =
            std::move(JobRun(job.list(cursor.isNull() ? std::nullopt : std::optional(cursor), false)).wait());
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        const QJsonArray threads = run.object().value(QStringLiteral("threads")).toArray();
        QCOMPARE(threads.size(), listed);
        QCOMPARE(run.object().value(QStringLiteral("cursor")), next);
        // The last data row expects an empty page, which has no first thread to compare.
        if (listed > 0)
            QCOMPARE(threads.first().toObject().value(QStringLiteral("id")).toString(), first);
    }

    // With two active and three archived threads, the size of the list tells which set was
    // returned. The boolean true selects the three archived ones, while the string "true" counts
    // as not set and gives the two active ones.
    void archivedOnlyAsBoolean()
    {
        TempXdg xdg;
        CodexState state;
        state.threads(2);
        state.threads(3, 1);
        BridgeJob job;
        QCOMPARE(JobRun(job.list(std::nullopt, true)).wait().object().value(QStringLiteral("threads")).toArray().size(),
                 3);
        const JobRun text = request(
            {{QStringLiteral("op"), QStringLiteral("list")}, {QStringLiteral("archived"), QStringLiteral("true")}});
        QCOMPARE(text.object().value(QStringLiteral("threads")).toArray().size(), 2);
    }

    // A NULL title falls back to the preview, and to "Codex" when the preview is NULL too. An
    // empty title is not NULL, so it is kept as it is. The falling updated_at values 3, 2, 1 put
    // a, b and c at indexes 0, 1 and 2.
    void titlesFallBack()
    {
        TempXdg xdg;
        CodexState state;
        state.thread(QStringLiteral("a"), QString(""), QStringLiteral("pa"), 0, 3);
        state.thread(QStringLiteral("b"), QVariant(), QStringLiteral("pb"), 0, 2);
        state.thread(QStringLiteral("c"), QVariant(), QVariant(), 0, 1);
        const QJsonArray threads = request({{QStringLiteral("op"), QStringLiteral("list")}})
                                       .object()
                                       .value(QStringLiteral("threads"))
                                       .toArray();
        QCOMPARE(threads.at(0).toObject().value(QStringLiteral("title")).toString(), QString());
        QCOMPARE(threads.at(1).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("pb"));
        QCOMPARE(threads.at(2).toObject().value(QStringLiteral("title")).toString(), QStringLiteral("Codex"));
        QCOMPARE(threads.at(2).toObject().value(QStringLiteral("preview")).toString(), QString());
    }

    // A rollout can hold the same exchange twice, as events and as response items. When response
    // items are present only they are read, otherwise "Salut" would appear twice; a file with
    // events alone is read from its events.
    void readsMessagesOfOneKindOnly()
    {
        TempXdg xdg;
        CodexState state;
        // Two messages are expected from these five lines. The event is dropped in favour of the
        // response items, the text parts "A" and "B" are joined with a line break around the
        // skipped image, the message holding only an image disappears, and so does the system
        // role.
        const QString both = writeRollout(
            CodexState::folder() + QStringLiteral("/sessions/both.jsonl"),
            {eventLine(QStringLiteral("user_message"), QStringLiteral("Salut")),
             response(QStringLiteral("user"), {textItem(QStringLiteral("input_text"), QStringLiteral("Salut"))}),
             response(QStringLiteral("assistant"), {textItem(QStringLiteral("output_text"), QStringLiteral("A")),
                                                    textItem(QStringLiteral("image"), QStringLiteral("x")),
                                                    textItem(QStringLiteral("text"), QStringLiteral("B"))}),
             response(QStringLiteral("assistant"), {textItem(QStringLiteral("image"), QStringLiteral("x"))}),
             response(QStringLiteral("system"), {textItem(QStringLiteral("text"), QStringLiteral("s"))})});
        // The agent message without text is left out, so three lines give the two messages checked
        // at the end.
        const QString events = writeRollout(CodexState::folder() + QStringLiteral("/sessions/events.jsonl"),
                                            {eventLine(QStringLiteral("user_message"), QStringLiteral("Q")),
                                             eventLine(QStringLiteral("agent_message"), QStringLiteral("R")),
                                             eventLine(QStringLiteral("agent_message"), QString())});
        state.thread(QStringLiteral("both"), QStringLiteral("Titre"), {}, 0, 1, both, QStringLiteral("P"));
        state.thread(QStringLiteral("events"), QVariant(), {}, 0, 2, events, QStringLiteral("P"));
        const QJsonObject first =
            request({{QStringLiteral("op"), QStringLiteral("read")}, {QStringLiteral("id"), QStringLiteral("both")}})
                .object();
        QCOMPARE(first.value(QStringLiteral("title")).toString(), QStringLiteral("Titre"));
        QCOMPARE(first.value(QStringLiteral("messages")).toArray(),
                 (QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                         {QStringLiteral("text"), QStringLiteral("Salut")}},
                             QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                         {QStringLiteral("text"), QStringLiteral("A\nB")}}}));
        const JobRun project = request(
            {{QStringLiteral("op"), QStringLiteral("projectRead")}, {QStringLiteral("id"), QStringLiteral("P")}});
        const QJsonArray conversations = project.object().value(QStringLiteral("conversations")).toArray();
        QCOMPARE(conversations.size(), 2);
        // Conversations of a project come most recent first: "events" has updated_at 2 and "both"
        // has 1. With neither title nor preview, it is named "Codex" as in a listing.
        const QJsonObject second = conversations.at(0).toObject();
        QCOMPARE(second.value(QStringLiteral("id")).toString(), QStringLiteral("events"));
        QCOMPARE(second.value(QStringLiteral("title")).toString(), QStringLiteral("Codex"));
        QCOMPARE(second.value(QStringLiteral("messages")).toArray().size(), 2);
    }

    // The path stored in the database is judged by the file it finally leads to, which must lie in
    // the Codex folder and end in ".jsonl". Each refusal gives the same message as an unknown id.
    void rolloutMustStayInsideTheCodexFolder()
    {
        TempXdg xdg;
        CodexState state;
        const QString outside = writeRollout(xdg.root() + QStringLiteral("/outside/secret.jsonl"),
                                             {eventLine(QStringLiteral("user_message"), QStringLiteral("secret"))});
        const QString inside = writeRollout(CodexState::folder() + QStringLiteral("/sessions/real.jsonl"),
                                            {eventLine(QStringLiteral("user_message"), QStringLiteral("ok"))});
        QDir().mkpath(CodexState::folder() + QStringLiteral("/links"));
        // The two links point in opposite directions. The first has a path in the Codex folder but
        // a target outside it and is refused; the second lies outside but leads to a real session
        // inside and is accepted. A check on the unresolved path would get both wrong.
        QVERIFY(QFile::link(outside, CodexState::folder() + QStringLiteral("/links/escape.jsonl")));
        QVERIFY(QFile::link(inside, xdg.root() + QStringLiteral("/into.jsonl")));
        const QString notJsonl = writeRollout(CodexState::folder() + QStringLiteral("/sessions/x.json"), {});
        state.thread(QStringLiteral("escape"), {}, {}, 0, 1,
                     CodexState::folder() + QStringLiteral("/links/escape.jsonl"));
        state.thread(QStringLiteral("dotdot"), {}, {}, 0, 1,
                     CodexState::folder() + QStringLiteral("/../outside/secret.jsonl"));
        state.thread(QStringLiteral("into"), {}, {}, 0, 1, xdg.root() + QStringLiteral("/into.jsonl"));
        state.thread(QStringLiteral("suffix"), {}, {}, 0, 1, notJsonl);
        state.thread(QStringLiteral("none"), {}, {}, 0, 1);
        // In order: a link leading out, a path climbing out with "..", a wrong suffix, a NULL
        // rollout path, and an id with no row at all.
        for (const QString &id : {QStringLiteral("escape"), QStringLiteral("dotdot"), QStringLiteral("suffix"),
                                  QStringLiteral("none"), QStringLiteral("unknown")})
            QCOMPARE(request({{QStringLiteral("op"), QStringLiteral("read")}, {QStringLiteral("id"), id}}).error(),
                     QStringLiteral("Conversation indisponible."));
        const JobRun into =
            request({{QStringLiteral("op"), QStringLiteral("read")}, {QStringLiteral("id"), QStringLiteral("into")}});
        QVERIFY2(!into.failed(), qPrintable(into.error()));
        QCOMPARE(into.object().value(QStringLiteral("messages")).toArray().size(), 1);
    }

    void projectsAndFailures()
    {
        TempXdg xdg;
        // This request has to run before the CodexState below creates the database, as it covers
        // the case of a home without one.
        QCOMPARE(request({{QStringLiteral("op"), QStringLiteral("list")}}).error(),
                 QStringLiteral("Les projets Codex locaux sont indisponibles."));
        CodexState state;
        // Rows are inserted out of order to show that the list is sorted by position. The NULL
        // name leaves the "name" key out of the object instead of giving an empty string.
        state.exec("INSERT INTO projects VALUES ('b','Beta',2),('a','Alpha',1),('n',NULL,3)");
        QCOMPARE(request({{QStringLiteral("op"), QStringLiteral("projects")}})
                     .object()
                     .value(QStringLiteral("projects"))
                     .toArray(),
                 (QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("a")},
                                         {QStringLiteral("name"), QStringLiteral("Alpha")}},
                             QJsonObject{{QStringLiteral("id"), QStringLiteral("b")},
                                         {QStringLiteral("name"), QStringLiteral("Beta")}},
                             QJsonObject{{QStringLiteral("id"), QStringLiteral("n")}}}));
        // The database is still there but the query cannot run, and this gives a different message
        // from the missing database above.
        state.exec("DROP TABLE projects");
        QCOMPARE(request({{QStringLiteral("op"), QStringLiteral("projects")}}).error(),
                 QStringLiteral("Conversation indisponible."));
        // A step that fails midway fails the whole list instead of cutting it short.
        state.threads(3);
        // The value "2" matches updated_at 2 through the INTEGER affinity of that column, so only
        // t2 evaluates json('{'), which SQLite rejects as malformed. The rows t0 and t1 evaluate
        // json('1') without trouble, yet they are not returned on their own.
        QCOMPARE(failureOf([] {
                     LocalCodexHistory::rows(
                         QStringLiteral("SELECT id, json(CASE WHEN updated_at=? THEN '{' ELSE '1' END) "
                                        "FROM threads ORDER BY updated_at"),
                         {QStringLiteral("2")});
                 }),
                 QStringLiteral("Les projets Codex locaux sont indisponibles."));
        // An operation name that is not known throws instead of returning an empty result.
        QVERIFY_THROWS_EXCEPTION(
            BridgeError, LocalCodexHistory::perform(QJsonObject{{QStringLiteral("op"), QStringLiteral("drop")}}));
    }

    // The table exists and the SQL is well formed, so the error comes from neither a missing table
    // nor a syntax slip: rows() refuses a statement that would change data.
    void databaseIsNeverWritten()
    {
        TempXdg xdg;
        CodexState state;
        QCOMPARE(failureOf([] { LocalCodexHistory::rows(QStringLiteral("DELETE FROM threads")); }),
                 QStringLiteral("Les projets Codex locaux sont indisponibles."));
    }
};

QTEST_GUILESS_MAIN(LocalHistoryTest)
#include "LocalHistoryTest.moc"
