#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

// A program the test starts is killed by the kernel when the test ends,
// however it ends: a crash or a kill from outside runs no destructor, and a
// Tavrel left idle keeps its inotify instances, which are few for the whole
// machine's user. The kernel tells the child when the thread that started it
// ends: start it from the test's own thread.
inline void endsWithTheTest(QProcess &process)
{
    const pid_t test = ::getpid();
    process.setChildProcessModifier([test] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended before the line above.
        if (::getppid() != test)
            ::_exit(127);
    });
}

// Signals a started program only while it runs. Once Qt has reaped it,
// processId() is 0, and kill(0, …) would reach our whole process group:
// ctest and the tests running beside this one. Until Qt reaps it (on this
// thread), its id stays ours.
inline bool signalWhileRunning(const QProcess &process, int number)
{
    return process.state() == QProcess::Running && process.processId() > 0 &&
           ::kill(pid_t(process.processId()), number) == 0;
}
