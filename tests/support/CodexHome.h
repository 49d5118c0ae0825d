/*
 * Builds a small Codex home on disk for tests: thread() writes a JSONL log and the row pointing to
 * it, project() adds a project row, and both go through execute(), which opens and closes its own
 * connection. lock() keeps a separate connection open in an exclusive transaction, so rows must be
 * added before it or after release(); in between, execute() would meet a busy database and fail
 * its checks.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <sqlite3.h>

// A Codex state database with its projects, and one rollout log per thread,
// in the temporary home's ".codex".
class CodexHome {
public:
    // The home folder is read here once, so the temporary home must be in place before the object
    // is made. The destructor deletes this whole folder.
    CodexHome() : m_folder(QDir::homePath() + QStringLiteral("/.codex")) {}
    ~CodexHome()
    {
        // Ends the transaction and closes the database before its file is removed.
        release();
        QDir(m_folder).removeRecursively();
    }

    // Writes the messages in the order given, one JSON object per line, then the row whose
    // rollout_path leads to that log. An existing log with the same id is overwritten, but the row
    // is added again, as the table has no unique key.
    void thread(const QString &id, const QString &title, const QString &project, int updated,
                const QList<QPair<QString, QString>> &messages, bool archived = false)
    {
        QDir().mkpath(m_folder + QStringLiteral("/sessions"));
        const QString rollout = m_folder + QStringLiteral("/sessions/") + id + QStringLiteral(".jsonl");
        QFile log(rollout);
        QVERIFY(log.open(QIODevice::WriteOnly));
        for (const auto &[role, text] : messages) {
            // User text is typed "input_text"; every other role gets "output_text".
            const QString kind =
                role == QLatin1String("user") ? QStringLiteral("input_text") : QStringLiteral("output_text");
            const QJsonObject line{
                {QStringLiteral("type"), QStringLiteral("response_item")},
                {QStringLiteral("payload"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("message")},
                             {QStringLiteral("role"), role},
                             {QStringLiteral("content"), QJsonArray{QJsonObject{{QStringLiteral("type"), kind},
                                                                                {QStringLiteral("text"), text}}}}}}};
            log.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        }
        log.close();
        // The INSERT names no columns, so the values must follow the order of the CREATE TABLE in
        // execute(): id, title, preview, archived, updated_at, rollout_path, project_id.
        execute("INSERT INTO threads VALUES (?,?,?,?,?,?,?)",
                {id, title, QStringLiteral("Aperçu ") + title, QString::number(archived ? 1 : 0),
                 QString::number(updated), rollout, project});
    }

    void project(const QString &id, const QString &name, int position)
    {
        execute("INSERT INTO projects VALUES (?,?,?)", {id, name, QString::number(position)});
    }

    // The database with its tables and no rows.
    void prepare() { execute("CREATE TABLE IF NOT EXISTS projects (id TEXT, name TEXT, position INTEGER)", {}); }

    // Holds a write lock on the database until release(): reads wait.
    void lock()
    {
        // Creates the folder and tables first: sqlite3_open() makes no folders, and once the lock
        // is held execute() could not add the tables.
        prepare();
        QCOMPARE(sqlite3_open(QFile::encodeName(m_folder + QStringLiteral("/state_5.sqlite")).constData(), &m_locked),
                 SQLITE_OK);
        QCOMPARE(sqlite3_exec(m_locked, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release()
    {
        // The pointer is null when nothing is locked, so a second call, such as the destructor's
        // after a test's own, does nothing.
        if (!m_locked)
            return;
        sqlite3_exec(m_locked, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(m_locked);
        m_locked = nullptr;
    }

private:
    void execute(const char *sql, const QStringList &values)
    {
        QDir().mkpath(m_folder);
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(m_folder + QStringLiteral("/state_5.sqlite")).constData(), &db),
                 SQLITE_OK);
        // Both tables must exist before the statement is prepared, since SQLite resolves table
        // names at that point.
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS threads (id TEXT, title TEXT, preview TEXT, archived INTEGER, "
                     "updated_at INTEGER, rollout_path TEXT, project_id TEXT);"
                     "CREATE TABLE IF NOT EXISTS projects (id TEXT, name TEXT, position INTEGER);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *statement = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
        QList<QByteArray> kept;
        for (int index = 0; index < values.size(); ++index) {
            kept.append(values.at(index).toUtf8());
            // SQLite numbers parameters from 1, so value 0 goes to the first question mark. All
            // are bound as text; the INTEGER columns convert them, "1" being stored as 1.
            sqlite3_bind_text(statement, index + 1, kept.last().constData(), -1, SQLITE_TRANSIENT);
        }
        QCOMPARE(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    QString m_folder;
    sqlite3 *m_locked = nullptr;
};
