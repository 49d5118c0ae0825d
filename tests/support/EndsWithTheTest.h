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
