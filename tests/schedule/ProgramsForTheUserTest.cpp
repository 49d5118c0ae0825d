#include "Tavrel/computer/ComputerCommand.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ChildProcess.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/UserPrograms.h"
#include "Tavrel/schedule/ConversationLink.h"
#include "tests/support/HeldProcess.h"
#include "tests/support/UserManager.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// What a stopping worker or a quitting application ends: only its runs'
// processes (the run mark), never a program it opened for the user, also
// when that program came back to it as an orphan. Where a user manager runs
// (a real one here), the programs opened for the user are its services.
class ProgramsForTheUserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void runHelperThatLeftItsGroupIsEnded();
    void markedChildCaughtInItsExecIsEnded();
    void childWithNoEnvironmentIsLeftAtOnce();
    void adoptedProgramOutlivesTheEnd();
    void applicationOpenedUnderTheManagerOutlivesTheEnd();
    void windowOpenedFromANotificationOutlivesTheWorker();
    void commandLeftoverWithoutTheMarkEndsWithItsScope();
    void commandLeftoverWithoutTheMarkOrAScopeIsSaid();
};

namespace {

pid_t programParent(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.read(4096);
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields.at(1).toInt()) : -1;
}

// Ends a process the test started, ours to reap when it came back to us.
void endUserProgram(const HeldProcess &program, qint64 pid)
{
    if (!program.held())
        return;
    const bool ours = programParent(pid) == ::getpid();
    program.signal(SIGKILL);
    if (ours)
        ::waitpid(pid_t(pid), nullptr, 0);
}

// The children stopped since the last look: the end stops a child whose
// read met it in its exec, and the parent hears of the stop.
std::atomic<int> stoppedChildren{0};
struct sigaction earlierChildAction = {};

void noteChildStop(int number, siginfo_t *info, void *context)
{
    if (info->si_code == CLD_STOPPED)
        stoppedChildren.fetch_add(1, std::memory_order_relaxed);
    if (earlierChildAction.sa_flags & SA_SIGINFO) {
        if (earlierChildAction.sa_sigaction)
            earlierChildAction.sa_sigaction(number, info, context);
    } else if (earlierChildAction.sa_handler != SIG_DFL && earlierChildAction.sa_handler != SIG_IGN) {
        earlierChildAction.sa_handler(number);
    }
}

QByteArray programsReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void ProgramsForTheUserTest::init()
{
    QVERIFY(ProcessTree::adoptOrphans());
}

// A run's helper that called setsid() comes back to us when its parent
// ends, still carrying the mark: the end takes it.
void ProgramsForTheUserTest::runHelperThatLeftItsGroupIsEnded()
{
    QTemporaryDir folder;
    const QString pidFile = folder.filePath(QStringLiteral("helper.pid"));
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.arguments = {QStringLiteral("-c"),
                         // The shell ends once the helper has its own session,
                         // out of reach of the group's stop.
                         QStringLiteral("setsid /bin/sleep 307 </dev/null >/dev/null 2>&1 & echo $! > '%1'; "
                                        "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = \"$!\" ]; do :; done")
                             .arg(pidFile)};
    const ChildProcess::Result result =
        ChildProcess::run(options, {}, ChildProcess::Clock::now() + std::chrono::seconds(30), 1024);
    QVERIFY(result.exit.succeeded());
    const qint64 helper = programsReadAll(pidFile).trimmed().toLongLong();
    QVERIFY(helper > 0);
    // Nothing ends the helper before the end below.
    const HeldProcess held(helper);
    QTRY_COMPARE_WITH_TIMEOUT(programParent(helper), ::getpid(), 30000);
    QVERIFY(!held.ended());
    // The shell saw the new session before setsid's exec of sleep, which
    // shows no environment until it is done.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessTree::carriesRunMark(pid_t(helper)), 30000);

    const QList<pid_t> ended = ProcessTree::endMarkedChildren(std::chrono::seconds(5));
    QVERIFY(ended.contains(pid_t(helper)));
    QVERIFY(held.ended());
}

// A process that execs shows an empty environment until the new program's
// is laid out, and a read begun before an exec finds none either: a run's
// child that keeps exec'ing is read there often, and is ended all the same.
void ProgramsForTheUserTest::markedChildCaughtInItsExecIsEnded()
{
    QTemporaryDir folder;
    const QString loop = folder.filePath(QStringLiteral("loop.sh"));
    QFile script(loop);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("exec /bin/sh \"$0\"\n");
    script.close();
    QList<QByteArray> entries;
    for (char **each = environ; *each; ++each)
        entries.append(*each);
    entries.append(ProcessTree::runMark());
    std::vector<char *> environment;
    for (QByteArray &entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    QByteArray shell("/bin/sh");
    QByteArray path = loop.toLocal8Bit();
    char *arguments[] = {shell.data(), path.data(), nullptr};
    // A single read meets an exec a few times in a hundred, or most times
    // where the reading is slow; each end lists every process of the
    // machine. Rounds go on until a few ends met their child in its exec
    // (the end stops it, and we hear of the stop), or two hundred passed
    // where reads hardly ever do.
    struct sigaction noting = {};
    noting.sa_sigaction = noteChildStop;
    noting.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&noting.sa_mask);
    QCOMPARE(::sigaction(SIGCHLD, &noting, &earlierChildAction), 0);
    const auto restore = qScopeGuard([] { ::sigaction(SIGCHLD, &earlierChildAction, nullptr); });
    stoppedChildren = 0;
    for (int round = 0; round < 200 && stoppedChildren.load() < 4; ++round) {
        pid_t child = 0;
        QCOMPARE(::posix_spawn(&child, shell.constData(), nullptr, nullptr, arguments, environment.data()), 0);
        const HeldProcess held(child);
        const QList<pid_t> ended = ProcessTree::endMarkedChildren(std::chrono::seconds(30));
        if (!ended.contains(child)) {
            held.signal(SIGKILL);
            ::waitpid(child, nullptr, 0);
            QFAIL(qPrintable(QStringLiteral("round %1: the child was left running").arg(round)));
        }
        QVERIFY(held.ended());
    }
}

// A program whose environment really is empty is not one in its exec: the
// end decides at once and does not hold it to the deadline, which a quit
// would wait out.
void ProgramsForTheUserTest::childWithNoEnvironmentIsLeftAtOnce()
{
    QByteArray program("/bin/sleep");
    QByteArray duration("313");
    char *arguments[] = {program.data(), duration.data(), nullptr};
    char *environment[] = {nullptr};
    pid_t child = 0;
    QCOMPARE(::posix_spawn(&child, program.constData(), nullptr, nullptr, arguments, environment), 0);
    const HeldProcess held(child);
    QTRY_COMPARE_WITH_TIMEOUT(programsReadAll(QStringLiteral("/proc/%1/cmdline").arg(child)),
                              program + '\0' + duration + '\0', 30000);

    // Held to this deadline, the test would outlast its own time-out.
    const QList<pid_t> ended = ProcessTree::endMarkedChildren(std::chrono::hours(24));
    QVERIFY(!ended.contains(child));
    QVERIFY(!held.ended());
    held.signal(SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// Without a user manager a program opened for the user is started detached
// and comes back to us as an orphan: the end leaves it running.
void ProgramsForTheUserTest::adoptedProgramOutlivesTheEnd()
{
    const std::optional<qint64> pid = UserPrograms::start({QStringLiteral("/bin/sleep"), {QStringLiteral("311")}, {}, {}});
    QVERIFY(pid && *pid > 0);
    const HeldProcess program(*pid);
    QTRY_COMPARE_WITH_TIMEOUT(programParent(*pid), ::getpid(), 30000);
    QVERIFY(!ProcessTree::carriesRunMark(pid_t(*pid)));

    const QList<pid_t> ended = ProcessTree::endMarkedChildren(std::chrono::seconds(1));
    QVERIFY(!ended.contains(pid_t(*pid)));
    QVERIFY(!program.ended());
    endUserProgram(program, *pid);
}

// An application opened by the agent under a real user manager: a service
// of the manager, neither our child nor in our cgroup.
void ProgramsForTheUserTest::applicationOpenedUnderTheManagerOutlivesTheEnd()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    QVERIFY(UserPrograms::managerRuns());

    const std::optional<qint64> pid =
        UserPrograms::start({QStringLiteral("/bin/sleep"), {QStringLiteral("311")}, {}, {QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE=/x.desktop")}});
    QVERIFY(pid && *pid > 0);
    const HeldProcess program(*pid);
    QVERIFY(!program.ended());
    QVERIFY(programParent(*pid) != ::getpid());
    QVERIFY(programsReadAll(QStringLiteral("/proc/%1/cgroup").arg(*pid)).contains("/app.slice/tavrel-open-"));
    // The manager tells the service's id before its exec may be done: until
    // then the process shows the manager's own environment.
    QTRY_VERIFY_WITH_TIMEOUT(
        programsReadAll(QStringLiteral("/proc/%1/environ").arg(*pid)).contains("GIO_LAUNCHED_DESKTOP_FILE=/x.desktop"),
        30000);

    ProcessTree::endMarkedChildren(std::chrono::seconds(1));
    QVERIFY(!program.ended());
    QVERIFY(program.signal(SIGTERM));
    QTRY_VERIFY_WITH_TIMEOUT(program.ended(), 30000);
    QVERIFY(manager.stop());
}

// The worker, a service of a real user manager, forwards a click to no
// running application and opens the window itself: the window is a service
// of the manager, so neither the worker's end nor the stop of its unit (which
// ends the unit's cgroup whole) ends it.
void ProgramsForTheUserTest::windowOpenedFromANotificationOutlivesTheWorker()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    QTemporaryDir folder;
    const QString pidFile = folder.filePath(QStringLiteral("window.pid"));
    const QString window = folder.filePath(QStringLiteral("window"));
    QFile script(window);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\necho \"$$ $1\" > '%1.part' && mv '%1.part' '%1'\nexec /bin/sleep 312\n")
                     .arg(pidFile)
                     .toUtf8());
    script.close();
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QUuid conversation = QUuid::createUuid();
    const QString unit = QStringLiteral("app.zefra.scheduler.service");

    const UserManager::Result started =
        manager.run({QStringLiteral("/usr/bin/systemd-run"), QStringLiteral("--user"), QStringLiteral("--quiet"),
                     QStringLiteral("--unit=") + unit, QStringLiteral(CONVERSATION_OPENER_PATH), window,
                     conversation.toString(QUuid::WithoutBraces)});
    QVERIFY2(started.exitCode == 0, started.output.constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 60000);
    const QList<QByteArray> said = programsReadAll(pidFile).trimmed().split(' ');
    QCOMPARE(said.value(1), ConversationLink::url(conversation).toUtf8());
    const qint64 pid = said.value(0).toLongLong();
    // Its unit runs until the stop below.
    const HeldProcess program(pid);
    QVERIFY(!program.ended());
    const QByteArray cgroup = programsReadAll(QStringLiteral("/proc/%1/cgroup").arg(pid));
    QVERIFY2(cgroup.contains("/app.slice/tavrel-open-"), cgroup.constData());

    // The stop: SIGTERM to the worker, which ends its runs' processes, then
    // whatever is left in the unit's cgroup.
    const UserManager::Result stopped =
        manager.run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("--user"), QStringLiteral("stop"), unit});
    QVERIFY2(stopped.exitCode == 0, stopped.output.constData());
    QVERIFY(manager.waitForProperty(unit, QStringLiteral("ActiveState"), QStringLiteral("inactive")));
    QVERIFY(!program.ended());

    QVERIFY(program.signal(SIGTERM));
    QTRY_VERIFY_WITH_TIMEOUT(program.ended(), 30000);
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

// An approved command whose child clears its environment (and so the run
// mark) and leaves the session: under a user manager the command's own
// scope still holds it, and the run's end stops it.
void ProgramsForTheUserTest::commandLeftoverWithoutTheMarkEndsWithItsScope()
{
    UserManager manager;
    TAVREL_NEED_USER_MANAGER(manager);
    QTemporaryDir folder;
    ComputerCommand::Limits limits;
    limits.timeLimit = std::chrono::seconds(60);
    limits.grace = std::chrono::milliseconds(500);
    const QString command =
        QStringLiteral("env -i /usr/bin/setsid /bin/sleep 306 >/dev/null 2>&1 & echo $! > left.pid; "
                       "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = \"$!\" ]; do :; done; echo started");
    const ComputerCommand::Report report =
        Async::waitFor(ComputerCommand::runReporting(command, folder.path(), {}, limits));
    const qint64 left = programsReadAll(folder.filePath(QStringLiteral("left.pid"))).trimmed().toLongLong();
    QVERIFY(left > 0);
    // Ended before we could hold it: its id may be another's since, so what
    // is checked is that no process with that id is still this sleep.
    QVERIFY(!HeldProcess::ifItNames(left, QByteArray("/bin/sleep") + '\0' + "306").held());
    QCOMPARE(report.text, QStringLiteral("Exit: 0\nstarted\nProcessus encore actifs à la fin de la commande, "
                                         "arrêtés : 1\n"));
    QCOMPARE(report.endedProcesses, 1);
    QVERIFY2(manager.stop(), qPrintable(manager.failure()));
}

// The same leftover where no user manager runs: nothing holds it, and no
// mark says whose it is, so the run cannot end it; came back to us since
// the command started, it may well be the command's, and the result says
// that the end could not be checked.
void ProgramsForTheUserTest::commandLeftoverWithoutTheMarkOrAScopeIsSaid()
{
    QVERIFY(!UserPrograms::managerRuns());
    QTemporaryDir folder;
    ComputerCommand::Limits limits;
    limits.timeLimit = std::chrono::seconds(60);
    limits.grace = std::chrono::milliseconds(500);
    const QString command =
        QStringLiteral("env -i /usr/bin/setsid /bin/sleep 306 >/dev/null 2>&1 & echo $! > left.pid; "
                       "until [ \"$(cut -d' ' -f6 /proc/$!/stat)\" = \"$!\" ]; do :; done; echo started");
    const ComputerCommand::Report report =
        Async::waitFor(ComputerCommand::runReporting(command, folder.path(), {}, limits));
    const qint64 left = programsReadAll(folder.filePath(QStringLiteral("left.pid"))).trimmed().toLongLong();
    QVERIFY(left > 0);
    const HeldProcess held = HeldProcess::ifItNames(left, QByteArray("/bin/sleep") + '\0' + "306");
    const auto end = qScopeGuard([&] { endUserProgram(held, left); });
    QVERIFY(held.held());
    QCOMPARE(report.text, QStringLiteral("Exit: 0\nstarted\nLa fin de tous les processus de la commande n’a pas pu "
                                         "être vérifiée.\n"));
    QCOMPARE(report.endedProcesses, 0);
}

QTEST_GUILESS_MAIN(ProgramsForTheUserTest)
#include "ProgramsForTheUserTest.moc"
