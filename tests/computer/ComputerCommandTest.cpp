#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/ComputerCommand.h"
#include "Tavrel/platform/ProcessTree.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {

ComputerCommand::Limits shortLimits()
{
    ComputerCommand::Limits limits;
    limits.timeLimit = 1500ms;
    limits.grace = 300ms;
    return limits;
}

// Alive and not a zombie waiting for its parent.
bool processAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// SIGTERM is among the signals the process ignores.
bool ignoresSigterm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }
    return false;
}

qint64 readPid(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

} // namespace

class ComputerCommandTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString run(const QString &command, ComputerCommand::Limits limits = shortLimits())
    {
        return finish(ComputerCommand::run(command, m_dir.path(), {}, limits));
    }

private Q_SLOTS:
    // As the application: orphaned descendants come back to this process.
    void initTestCase() { QVERIFY(ProcessTree::adoptOrphans()); }

    void results_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing written") << "true"
                                         << "Exit: 0\n";
        QTest::newRow("status 3") << "printf 'partial'; exit 3"
                                  << "Exit: 3\npartial";
        QTest::newRow("standard error interleaved") << "echo one; echo two >&2; echo three"
                                                    << "Exit: 0\none\ntwo\nthree\n";
        QTest::newRow("standard input is closed") << "cat; echo end"
                                                  << "Exit: 0\nend\n";
        QTest::newRow("runs in the folder") << "basename \"$PWD\""
                                            << "Exit: 0\n" + QFileInfo(m_dir.path()).fileName() + "\n";
        QTest::newRow("invalid UTF-8") << "printf 'a\\377b'" << QStringLiteral("Exit: 0\na\uFFFDb");
        QTest::newRow("killed by a signal") << "kill -9 $$"
                                            << "Exit: 9\n";
    }

    void results()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        QCOMPARE(run(command), expected);
    }

    void credentialsAreRemoved()
    {
        for (const QString &name : ComputerCommand::removedVariables())
            qputenv(name.toLatin1().constData(), "secret");
        qputenv("TAVREL_KEPT_VARIABLE", "kept");
        const QString output = run(QStringLiteral("env"));
        for (const QString &name : ComputerCommand::removedVariables()) {
            QVERIFY2(!output.contains(name + QLatin1Char('=')), qPrintable(name));
            qunsetenv(name.toLatin1().constData());
        }
        QVERIFY(output.contains(QStringLiteral("TAVREL_KEPT_VARIABLE=kept")));
        qunsetenv("TAVREL_KEPT_VARIABLE");
    }

    // The command runs to its end without blocking on a full pipe; the kept
    // bytes and the returned characters are capped while reading.
    void outputCap()
    {
        ComputerCommand::Limits limits = shortLimits();
        limits.timeLimit = 20s;
        const QString returned = run(QStringLiteral("head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"), limits);
        QCOMPARE(returned, QStringLiteral("Exit: 0\n") + QString(16000, QLatin1Char('a')));
        limits.returnedCharacters = 1'000'000;
        const QString kept = run(QStringLiteral("head -c 300000 /dev/zero | tr '\\0' b; touch finished"), limits);
        QCOMPARE(kept, QStringLiteral("Exit: 0\n") + QString(64000, QLatin1Char('b')));
        QVERIFY(QFile::exists(m_dir.filePath(QStringLiteral("finished"))));
    }

    void timeOut()
    {
        try {
            run(QStringLiteral("sleep 30"));
            QFAIL("no time-out");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("Le délai de réponse est dépassé."));
        }
    }

    // The time limit holds after the command closed its own output.
    void timeOutAfterOutputClosed_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("sleeps") << "exec >/dev/null 2>&1; sleep 30";
        QTest::newRow("never ends") << "exec >/dev/null 2>&1; tail -f /dev/null";
    }

    void timeOutAfterOutputClosed()
    {
        QFETCH(QString, command);
        try {
            run(command);
            QFAIL("no time-out");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("Le délai de réponse est dépassé."));
        }
    }

    // A shell that ignores SIGTERM and a grandchild that does too are both
    // gone once the grace has passed.
    void ignoresTermination()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("grandchild.pid"));
        QFile::remove(pidFile);
        QVERIFY_THROWS_EXCEPTION(
            BridgeError,
            run(QStringLiteral("trap '' TERM; (trap '' TERM; sleep 30) & echo $! > grandchild.pid; sleep 30")));
        const qint64 grandchild = readPid(pidFile);
        QVERIFY(grandchild > 0);
        QVERIFY(!processAlive(grandchild));
    }

    void cancellationStopsTheGroup()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("background.pid"));
        QFile::remove(pidFile);
        Cancellation source;
        ComputerCommand::Limits limits = shortLimits();
        limits.timeLimit = 30s;
        auto running = start(ComputerCommand::run(QStringLiteral("sleep 30 & echo $! > background.pid; wait"), m_dir.path(),
                                             source.token(), limits));
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 60000);
        const qint64 grandchild = readPid(pidFile);
        QVERIFY(processAlive(grandchild));
        source.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 60000);
        QVERIFY(running->error);
        QVERIFY_THROWS_EXCEPTION(CancellationError, std::rethrow_exception(running->error));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(grandchild), 20000);
    }

    // The group is stopped before the cancelled run reports, never by a
    // signal sent later (when the group id may belong to someone else).
    void cancellationEndsAfterTheGroup()
    {
        const QString pidFile = m_dir.filePath(QStringLiteral("stubborn.pid"));
        QFile::remove(pidFile);
        Cancellation source;
        ComputerCommand::Limits limits = shortLimits();
        limits.timeLimit = 30s;
        auto running = start(
            ComputerCommand::run(QStringLiteral("trap '' TERM; (trap '' TERM; sleep 30) & echo $! > stubborn.pid; wait"),
                            m_dir.path(), source.token(), limits));
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 60000);
        const qint64 grandchild = readPid(pidFile);
        source.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 20000);
        QVERIFY(!processAlive(grandchild));
    }

    // Quitting stops and reaps every running command, even one that ignores
    // SIGTERM, before it returns.
    // At quit nothing a command started outlives stopAll(), however long its
    // stop takes: the second row's stop goes through the grace twice (its
    // group, then the process that left it), past the grace plus a second.
    void stopAllEndsRunningCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("graceMs");
        QTest::newRow("child in the group ignoring the termination request")
            << "trap '' TERM; (trap '' TERM; sleep 30) & echo $! > quit.pid; wait" << 300;
        QTest::newRow("child in a session of its own ignoring the termination request")
            << "trap '' TERM; setsid sh -c \"trap '' TERM; echo \\$\\$ > quit.tmp; mv quit.tmp quit.pid; "
               "exec sleep 30\" >/dev/null 2>&1 & "
               "until [ -e quit.pid ]; do sleep 0.01; done; sleep 30"
            << 1500;
    }

    void stopAllEndsRunningCommands()
    {
        QFETCH(QString, command);
        QFETCH(int, graceMs);
        const QString pidFile = m_dir.filePath(QStringLiteral("quit.pid"));
        QFile::remove(pidFile);
        ComputerCommand::Limits limits = shortLimits();
        limits.timeLimit = 30s;
        limits.grace = std::chrono::milliseconds(graceMs);
        auto running = start(ComputerCommand::run(command, m_dir.path(), {}, limits));
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pidFile) > 0, 60000);
        const qint64 grandchild = readPid(pidFile);
        // The child runs with its signal disposition in place before stopAll.
        QTRY_VERIFY_WITH_TIMEOUT(processAlive(grandchild) && ignoresSigterm(grandchild), 60000);
        ComputerCommand::stopAll();
        QVERIFY(!processAlive(grandchild));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, 60000);
        QVERIFY_THROWS_EXCEPTION(CancellationError, std::rethrow_exception(running->error));
    }

    void cancelledBeforeStartRunsNothing()
    {
        Cancellation source;
        source.cancel();
        QVERIFY_THROWS_EXCEPTION(
            CancellationError,
            finish(ComputerCommand::run(QStringLiteral("touch started"), m_dir.path(), source.token(), shortLimits())));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("started"))));
    }

    // What the command leaves running ends with its run, also a process that
    // left the group and session, and the result says so. "left.pid" names
    // the process; each command writes it before the shell ends.
    void leftoverProcessesEndWithTheRun_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("expected");
        const QString ended = QStringLiteral("Processus encore actifs à la fin de la commande, arrêtés : 1\n");
        QTest::newRow("background child keeps the pipe")
            << "echo start; sleep 20 & echo $! > left.pid" << QStringLiteral("Exit: 0\nstart\n") + ended;
        QTest::newRow("background child with its output closed")
            << "sleep 20 >/dev/null 2>&1 & echo $! > left.pid; echo started"
            << QStringLiteral("Exit: 0\nstarted\n") + ended;
        // The shell waits until the child has its own session, so the
        // group's stop cannot reach it.
        QTest::newRow("child in a session of its own")
            << "setsid sleep 20 >/dev/null 2>&1 & echo $! > left.pid; "
               "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = \"$!\" ]; do :; done; printf started"
            << QStringLiteral("Exit: 0\nstarted\n") + ended;
        // The shell ends only once the child ignores SIGTERM, so the end
        // goes through the whole grace.
        QTest::newRow("child ignoring the termination request")
            << "sh -c \"trap '' TERM; : > trapped; exec sleep 20\" >/dev/null 2>&1 & echo $! > left.pid; "
               "until [ -e trapped ]; do sleep 0.01; done; echo started"
            << QStringLiteral("Exit: 0\nstarted\n") + ended;
    }

    void leftoverProcessesEndWithTheRun()
    {
        QFETCH(QString, command);
        QFETCH(QString, expected);
        const QString pidFile = m_dir.filePath(QStringLiteral("left.pid"));
        QFile::remove(pidFile);
        ComputerCommand::Limits limits = shortLimits();
        limits.timeLimit = 20s;
        const ComputerCommand::Report report = finish(ComputerCommand::runReporting(command, m_dir.path(), {}, limits));
        QCOMPARE(report.text, expected);
        QCOMPARE(report.endedProcesses, 1);
        const qint64 child = readPid(pidFile);
        QVERIFY(child > 0);
        QVERIFY(!processAlive(child));
        // Reaped too: an adopted orphan left as a zombie would still be ours.
        QVERIFY(!ProcessTree::children().contains(pid_t(child)));
    }

    // A command that leaves nothing behind ends as before, with no last line.
    void nothingLeftNothingSaid()
    {
        const ComputerCommand::Report report = finish(
            ComputerCommand::runReporting(QStringLiteral("sleep 0 & wait; echo done"), m_dir.path(), {}, shortLimits()));
        QCOMPARE(report.text, QStringLiteral("Exit: 0\ndone\n"));
        QCOMPARE(report.endedProcesses, 0);
    }

    void missingFolderFailsToLaunch()
    {
        try {
            finish(
                ComputerCommand::run(QStringLiteral("true"), m_dir.filePath(QStringLiteral("missing")), {}, shortLimits()));
            QFAIL("launched");
        } catch (const BridgeError &error) {
            QVERIFY(error.message().startsWith(QStringLiteral("La commande n’a pas pu être lancée : ")));
        }
    }
};

QTEST_GUILESS_MAIN(ComputerCommandTest)
#include "ComputerCommandTest.moc"
