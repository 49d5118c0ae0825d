#include "tests/support/HeldProcess.h"

#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <linux/sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

class HeldProcessTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void endedOnceExited_data();
    void endedOnceExited();
    void signalNeverReachesTheIdsNextOwner();
    void heldByAPidReadLateOnlyWhileItNamesTheText();
};

namespace {

// A child that waits for its end; the test reaps it.
pid_t waitingChild(pid_t wanted = 0)
{
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (wanted > 0) {
        args.set_tid = std::uint64_t(std::uintptr_t(&wanted));
        args.set_tid_size = 1;
    }
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        for (;;)
            ::pause();
    }
    return pid_t(pid);
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void HeldProcessTest::endedOnceExited_data()
{
    QTest::addColumn<bool>("reaped");
    QTest::newRow("exited, not yet reaped") << false;
    QTest::newRow("exited and reaped") << true;
}

void HeldProcessTest::endedOnceExited()
{
    QFETCH(bool, reaped);
    const pid_t child = waitingChild();
    QVERIFY(child > 0);
    const HeldProcess held(child);
    QVERIFY(held.held());
    QVERIFY(!held.ended());
    QVERIFY(held.signal(SIGKILL));
    // Exited, not reaped: waitid leaves the child a zombie.
    siginfo_t info{};
    QCOMPARE(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    if (reaped)
        reap(child);
    QVERIFY(held.ended());
    if (!reaped)
        reap(child);
}

// The id of a reaped child, handed to a new process: the signal meant for
// the first reaches nobody.
void HeldProcessTest::signalNeverReachesTheIdsNextOwner()
{
    pid_t first = waitingChild();
    QVERIFY(first > 0);
    HeldProcess held(first);
    ::kill(first, SIGKILL);
    reap(first);
    // Asking for an id needs the right to do so in our pid namespace.
    const pid_t next = waitingChild(first);
    if (next < 0 && errno == EPERM)
        QSKIP("choosing a process id is not allowed here");
    // Taken by some other process meanwhile: the point is made all the same.
    if (next < 0 && errno == EEXIST) {
        QVERIFY(!held.signal(SIGKILL));
        return;
    }
    QCOMPARE(next, first);
    QVERIFY(held.ended());
    QVERIFY(!held.signal(SIGKILL));
    // A SIGKILL that had been sent would end it rather than let it stop.
    QCOMPARE(::kill(next, SIGSTOP), 0);
    int status = 0;
    QCOMPARE(::waitpid(next, &status, WUNTRACED), next);
    QVERIFY(WIFSTOPPED(status));
    ::kill(next, SIGKILL);
    reap(next);
}

void HeldProcessTest::heldByAPidReadLateOnlyWhileItNamesTheText()
{
    const QByteArray name = "HELD_PROCESS_TEST=" + QByteArray::number(::getpid());
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char *argv[] = {program, seconds, nullptr};
    QByteArray entry = name;
    char *envp[] = {entry.data(), nullptr};
    pid_t child = 0;
    QCOMPARE(::posix_spawn(&child, program, nullptr, nullptr, argv, envp), 0);
    // A failed check must not leave the sleeper holding the test's output.
    auto ends = qScopeGuard([child] {
        ::kill(child, SIGKILL);
        reap(child);
    });
    // The spawn returns while the exec still lays out the new stack: the
    // environment shows in /proc a moment later.
    QTRY_VERIFY(HeldProcess::ifItNames(child, name).held());
    QVERIFY(HeldProcess::ifItNames(child, QByteArray("/bin/sleep") + '\0' + "600").held());
    QVERIFY(!HeldProcess::ifItNames(child, name + "0").held());
    ends.dismiss();
    ::kill(child, SIGKILL);
    reap(child);
    QVERIFY(!HeldProcess::ifItNames(child, name).held());
}

QTEST_GUILESS_MAIN(HeldProcessTest)

#include "held_process_test.moc"
