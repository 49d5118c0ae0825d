#pragma once

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/FileError.h"
#include "tests/support/HeldProcess.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <exception>
#include <memory>

// Runs a bridge task to its end on a nested event loop, keeping its reply or
// the text of its failure. Starting and finishing are apart so that a test
// can act (cancel) while the job runs.
class JobRun {
public:
    explicit JobRun(QCoro::Task<QByteArray> task) : m_state(std::make_shared<State>())
    {
        drive(std::move(task), m_state);
    }
    bool finished() const { return m_state->done; }
    JobRun &wait()
    {
        if (!m_state->done) {
            QEventLoop loop;
            m_state->loop = &loop;
            loop.exec();
            m_state->loop = nullptr;
        }
        return *this;
    }
    QByteArray reply() const { return m_state->reply; }
    QJsonObject object() const { return QJsonDocument::fromJson(m_state->reply).object(); }
    bool failed() const { return bool(m_state->error); }
    bool cancelled() const { return m_state->kind == Kind::cancelled; }
    // The message of a BridgeError or FileError, else empty.
    QString error() const { return m_state->message; }

private:
    enum class Kind { none, cancelled, bridge, file, other };
    struct State {
        bool done = false;
        QEventLoop *loop = nullptr;
        QByteArray reply;
        std::exception_ptr error;
        Kind kind = Kind::none;
        QString message;
    };
    static QCoro::Task<void> drive(QCoro::Task<QByteArray> task, std::shared_ptr<State> state)
    {
        try {
            state->reply = co_await std::move(task);
        } catch (const CancellationError &) {
            state->error = std::current_exception();
            state->kind = Kind::cancelled;
        } catch (const BridgeError &error) {
            state->error = std::current_exception();
            state->kind = Kind::bridge;
            state->message = error.message();
        } catch (const FileError &error) {
            state->error = std::current_exception();
            state->kind = Kind::file;
            state->message = error.description();
        } catch (...) {
            state->error = std::current_exception();
            state->kind = Kind::other;
        }
        state->done = true;
        if (state->loop)
            state->loop->quit();
    }
    std::shared_ptr<State> m_state;
};

inline JobRun runJob(BridgeJob &job, const QMap<QString, QString> &request)
{
    return std::move(JobRun(job.run(request)).wait());
}

// The fake Codex program: its scenario file and its log, in a folder of the test.
class FakeCodex {
public:
    FakeCodex()
    {
        BridgeJobs::setExecutableForTesting(QStringLiteral(FAKE_CODEX_PATH));
        qputenv("FAKE_CODEX_LOG", QFile::encodeName(logPath()));
        qputenv("FAKE_CODEX_SCENARIO", QFile::encodeName(scenarioPath()));
    }
    ~FakeCodex()
    {
        BridgeJobs::setExecutableForTesting(std::nullopt);
        qunsetenv("FAKE_CODEX_LOG");
        qunsetenv("FAKE_CODEX_SCENARIO");
    }
    QString logPath() const { return m_dir.path() + QStringLiteral("/log.jsonl"); }
    QString scenarioPath() const { return m_dir.path() + QStringLiteral("/scenario.json"); }
    void play(const QJsonObject &scenario) const
    {
        QFile file(scenarioPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(scenario).toJson(QJsonDocument::Compact));
    }
    // Every record the fake wrote, optionally only those of one event.
    QList<QJsonObject> log(const QString &event = {}) const
    {
        QList<QJsonObject> records;
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return records;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (!record.isEmpty() && (event.isEmpty() || record.value(QStringLiteral("event")).toString() == event))
                records.append(record);
        }
        return records;
    }
    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// A process counts as gone once it is reaped or a zombie waiting for a
// reaper we do not control (the container's init may never reap). Ids come
// round again within minutes on a busy machine: while a fake Codex is set
// up, a process at that id without its log in the environment (which every
// process of the fake carries) is another's, so ours is gone.
inline bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray content = stat.readAll();
    const qsizetype close = content.lastIndexOf(')');
    if (close >= 0 && content.size() > close + 2 && content.at(close + 2) == 'Z')
        return true;
    const QByteArray log = qgetenv("FAKE_CODEX_LOG");
    return !log.isEmpty() && !HeldProcess::ifItNames(pid, "FAKE_CODEX_LOG=" + log + '\0').held();
}

inline QJsonObject line(const QString &type, const QJsonObject &fields = {})
{
    QJsonObject object = fields;
    object.insert(QStringLiteral("type"), type);
    return object;
}

inline QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
