/*
 * Runs real shell commands through ChildProcess and checks the data that comes back, the size
 * limit, the deadline, cancellation and failed starts. Short scripts stand for the awkward
 * children: one that never reads its input, one that ignores SIGTERM, one that leaves a background
 * process behind. Most tests use the one-call run(); those about a child's lifetime build a
 * ChildProcess and watch it themselves. The checks on processes and descriptors read /proc, so
 * they need Linux.
 */
#include "Tavrel/platform/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// The grace and drain times are short beside the 30 seconds the scripts sleep, so a test that uses
// them up still ends quickly.
ChildProcess::Options shell(const QString &script)
{
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {QStringLiteral("-c"), script};
    options.grace = 200ms;
    options.drain = 200ms;
    return options;
}

// A deadline is a fixed moment, not a duration: each run needs a fresh one, or it would get what
// the previous run left.
ChildProcess::Deadline in(std::chrono::milliseconds duration)
{
    return ChildProcess::Clock::now() + duration;
}

// A zombie counts as gone: it has ended and waits to be reaped. The state follows the command
// name, which may itself hold spaces or brackets, hence the search for the last one: in "812 (sh)
// Z 1" it is at 7 and the state at 9.
bool gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray content = stat.readAll();
    const qsizetype close = content.lastIndexOf(')');
    return close >= 0 && content.size() > close + 2 && content.at(close + 2) == 'Z';
}

ChildProcessError::Kind failureKind(const std::function<void()> &function)
{
    try {
        function();
    } catch (const ChildProcessError &error) {
        return error.kind();
    }
    // Nothing was thrown: a value that equals none of the kinds the tests expect, so their
    // comparison fails.
    return ChildProcessError::Kind(-1);
}

} // namespace

class ChildProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void largeInputAndOutputFlowTogether()
    {
        // Far beyond both pipe buffers: writing all the input before reading
        // would deadlock.
        const QByteArray input(8 * 1024 * 1024, 'a');
        const auto result = ChildProcess::run(shell(QStringLiteral("cat; echo done >&2")), input, in(20s), 100'000'000);
        QCOMPARE(result.output.size(), input.size());
        QVERIFY(result.exit.succeeded());
        QVERIFY(result.inputComplete);
    }

    void exitCodeErrorOutputAndEnvironment()
    {
        ChildProcess::Options options = shell(QStringLiteral("echo \"$ONLY\"; echo err >&2; exit 3"));
        options.environment = QStringList{QStringLiteral("ONLY=here")};
        auto result = ChildProcess::run(options, {}, in(10s), 1000);
        QCOMPARE(result.output, QByteArray("here\n"));
        QCOMPARE(result.exit.code, 3);
        // The same script with both streams in one: "err", absent from the first result, now
        // follows "here" in the order written.
        options.mergeErrorIntoOutput = true;
        result = ChildProcess::run(options, {}, in(10s), 1000);
        QCOMPARE(result.output, QByteArray("here\nerr\n"));
    }

    void limitIsExact()
    {
        QCOMPARE(ChildProcess::run(shell(QStringLiteral("head -c 1000 /dev/zero")), {}, in(10s), 1000).output.size(),
                 1000);
        QCOMPARE(
            failureKind([] { ChildProcess::run(shell(QStringLiteral("head -c 1001 /dev/zero")), {}, in(10s), 1000); }),
            ChildProcessError::Kind::outputTooLarge);
        // The command never stops writing, so a result of 1000 bytes means the run ended at the
        // limit without waiting for the end of the output.
        const auto truncated =
            ChildProcess::run(shell(QStringLiteral("yes")), {}, in(10s), 1000, {}, ChildProcess::OverLimit::truncate);
        QCOMPARE(truncated.output.size(), 1000);
        QVERIFY(truncated.truncated);
    }

    void childThatExitsEarlyDoesNotKillUs()
    {
        // The shell leaves without reading, and 4 MiB is more than a pipe holds by default.
        // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
        // process.
        const auto result =
            ChildProcess::run(shell(QStringLiteral("exit 0")), QByteArray(4 * 1024 * 1024, 'x'), in(10s), 1000);
        QVERIFY(!result.inputComplete);
        QCOMPARE(result.exit.code, 0);
    }

    void deadlineStopsTheWholeGroup()
    {
        // The shell ignores SIGTERM and leaves a background child holding the output.
        ChildProcess::Options options = shell(QStringLiteral("trap '' TERM; sleep 30 & echo $!; wait"));
        ChildProcess child(options);
        QByteArray output;
        // One read may bring part of the line, so reading goes on until the newline shows that the
        // background process's number is complete.
        while (!output.contains('\n'))
            QVERIFY(child.read(output, 100ms, in(10s), 1000));
        const qint64 background = output.trimmed().toLongLong();
        // An ignored signal stays ignored in the processes a shell starts, so SIGTERM ends neither
        // the shell nor its sleep.
        QCOMPARE(failureKind([&] { child.readAll(in(300ms), 1000); }), ChildProcessError::Kind::timedOut);
        QVERIFY(child.hasExited());
        QVERIFY(gone(child.pid()));
        QTRY_VERIFY(gone(background));
    }

    void leftoverGroupMembersDoNotHoldTheOutput()
    {
        // The shell exits at once, but sleep inherits its output and keeps the pipe open for 30
        // seconds. Waiting for the end of the stream would run past the deadline.
        const auto result = ChildProcess::run(shell(QStringLiteral("sleep 30 & echo started")), {}, in(10s), 1000);
        QCOMPARE(result.output, QByteArray("started\n"));
    }

    void cancellationFromAnotherThread()
    {
        Cancellation cancellation;
        QThread *canceller = QThread::create([&] {
            QThread::msleep(100);
            cancellation.cancel();
        });
        canceller->start();
        bool cancelled = false;
        try {
            ChildProcess::run(shell(QStringLiteral("trap '' TERM; sleep 30")), {}, in(20s), 1000, cancellation.token());
        } catch (const CancellationError &) {
            cancelled = true;
        }
        // The thread uses the local source, and destroying a QThread that still runs is fatal:
        // wait first, then delete.
        canceller->wait();
        delete canceller;
        QVERIFY(cancelled);
        QVERIFY_THROWS_EXCEPTION(CancellationError, ChildProcess(shell(QStringLiteral("true")), cancellation.token()));
    }

    // Launches cancelled from another thread at every moment of their start:
    // whichever way each ends, no descriptor stays open.
    void cancelledLaunchesLeaveNoDescriptor()
    {
        const auto openDescriptors = [] {
            // Descriptors show up as links to targets such as pipes that have no path, which QDir
            // lists only with the System flag. The listing's own descriptor is in both counts and
            // cancels out.
            return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System).size();
        };
        const qsizetype before = openDescriptors();
        for (int attempt = 0; attempt < 300; ++attempt) {
            Cancellation cancellation;
            QThread *canceller = QThread::create([&cancellation, attempt] {
                // From 0 to 58,000 turns in steps of 2000, ten times over, move the cancel across
                // the launch; volatile keeps the compiler from removing the empty loop.
                for (volatile int spin = 0; spin < (attempt % 30) * 2000; spin = spin + 1) {
                }
                cancellation.cancel();
            });
            canceller->start();
            try {
                ChildProcess child(shell(QStringLiteral("exec sleep 30")), cancellation.token());
                // If the launch won, the child stays alive until the cancel has come, so that its
                // destructor meets a cancelled child. The wait after the block serves the launches
                // that threw.
                canceller->wait();
            } catch (const CancellationError &) {
            }
            canceller->wait();
            delete canceller;
        }
        QCOMPARE(openDescriptors(), before);
    }

    void launchFailureIsReported()
    {
        ChildProcess::Options options;
        options.program = QStringLiteral("/nonexistent/program");
        // The constructor itself reports the failure; no read or wait is needed to learn of it.
        QCOMPARE(failureKind([&] { ChildProcess child(options); }), ChildProcessError::Kind::launchFailed);
    }
};

QTEST_GUILESS_MAIN(ChildProcessTest)
#include "ChildProcessTest.moc"
