#include "Tavrel/platform/ProcessTree.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that names itself `name`, says so through the pipe and then
// either waits for its end or ends at once, left unreaped.
pid_t startChild(const char *name, bool endAtOnce)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        ::setpgid(0, 0);
        char byte = 'r';
        (void)::write(ready[1], &byte, 1);
        if (!endAtOnce)
            ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
}

void endChild(pid_t pid)
{
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

class ProcessStatTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thisProcess()
    {
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(::getpid());
        QVERIFY(stat);
        QCOMPARE(stat->parent, ::getppid());
        QCOMPARE(stat->group, ::getpgrp());
        QCOMPARE(stat->session, ::getsid(0));
        QVERIFY(!stat->zombie());
        QVERIFY(!stat->kernelThread());
        QVERIFY(stat->startTime > 0);
        // Our own memory there holds the environment the kernel shows.
        QVERIFY(stat->environmentStart != 0 && stat->environmentEnd > stat->environmentStart);
        QFile environment(QStringLiteral("/proc/self/environ"));
        QVERIFY(environment.open(QIODevice::ReadOnly));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(stat->environmentStart),
                            qsizetype(stat->environmentEnd - stat->environmentStart)),
                 environment.readAll());
    }

    // The name sits in parentheses and may hold spaces and parentheses of
    // its own: the fields after it are still found.
    void namesThatLookLikeFields_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("plain") << QByteArray("plain");
        QTest::newRow("spaces and parentheses") << QByteArray("a) S 1 (b c");
        QTest::newRow("ends with a parenthesis") << QByteArray("x (y) ");
    }

    void namesThatLookLikeFields()
    {
        QFETCH(QByteArray, name);
        const pid_t pid = startChild(name.constData(), false);
        QVERIFY(pid > 0);
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(pid);
        endChild(pid);
        QVERIFY(stat);
        QCOMPARE(stat->parent, ::getpid());
        QCOMPARE(stat->group, pid);
        QCOMPARE(stat->session, ::getsid(0));
        QVERIFY(!stat->zombie());
        QVERIFY(stat->startTime >= ProcessTree::stat(::getpid())->startTime);
    }

    void anEndedChildNotYetReaped()
    {
        const pid_t pid = startChild("ending", true);
        QVERIFY(pid > 0);
        // Ended once its state says so; it stays until reaped.
        QTRY_VERIFY(ProcessTree::stat(pid) && ProcessTree::stat(pid)->zombie());
        QCOMPARE(ProcessTree::stat(pid)->parent, ::getpid());
        endChild(pid);
        QVERIFY(!ProcessTree::stat(pid));
    }

    // The kernel's thread starter, where this machine's process list shows it.
    void aKernelThread()
    {
        QFile name(QStringLiteral("/proc/2/comm"));
        if (!name.open(QIODevice::ReadOnly) || name.readAll().trimmed() != "kthreadd")
            QSKIP("No kernel thread in sight here");
        const std::optional<ProcessTree::Stat> stat = ProcessTree::stat(2);
        QVERIFY(stat);
        QVERIFY(stat->kernelThread());
        QCOMPARE(stat->parent, pid_t(0));
    }

    void noSuchProcess() { QVERIFY(!ProcessTree::stat(0)); }
};

QTEST_GUILESS_MAIN(ProcessStatTest)
#include "ProcessStatTest.moc"
