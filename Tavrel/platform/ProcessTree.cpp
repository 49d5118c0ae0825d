#include "Tavrel/platform/ProcessTree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The parent and process group of `pid` from /proc/<pid>/stat; the command
// name in parentheses may itself hold spaces and parentheses.
bool parentAndGroup(pid_t pid, pid_t &parent, pid_t &group)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = stat.read(4096);
    const qsizetype close = content.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = content.mid(close + 2).split(' ');
    // state, ppid, pgrp
    if (fields.size() < 3)
        return false;
    bool parentOk = false;
    bool groupOk = false;
    parent = pid_t(fields.at(1).toInt(&parentOk));
    group = pid_t(fields.at(2).toInt(&groupOk));
    return parentOk && groupOk;
}

} // namespace

namespace ProcessTree {

bool adoptOrphans()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

QByteArray runMark()
{
    static const QByteArray mark =
        QByteArrayLiteral("TAVREL_RUN=") + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    return mark;
}

bool carriesRunMark(pid_t pid)
{
    QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environment.open(QIODevice::ReadOnly))
        return false;
    // Read while capped: a hostile environment block need not be small.
    const QByteArray mark = runMark();
    return environment.read(1024 * 1024).split('\0').contains(mark);
}

QList<pid_t> children()
{
    QList<pid_t> result;
    const pid_t self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        pid_t parent = 0;
        pid_t group = 0;
        if (number && parentAndGroup(pid, parent, group) && parent == self)
            result.append(pid);
    }
    return result;
}

QList<pid_t> endMarkedChildren(std::chrono::milliseconds deadline)
{
    QList<pid_t> ended;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        QList<pid_t> remaining;
        for (pid_t pid : children()) {
            // The mark is read before the kill and the pid is our unreaped
            // child, so it cannot name another process meanwhile.
            if (!carriesRunMark(pid))
                continue;
            ::kill(pid, SIGKILL);
            remaining.append(pid);
        }
        for (pid_t pid : remaining) {
            // Killed above: the wait is for the kernel to finish the exit.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (!ended.contains(pid))
                ended.append(pid);
        }
        // An orphan arrives when its own parent ends: look again until a
        // pass finds nothing.
        if (remaining.isEmpty() || std::chrono::steady_clock::now() >= until)
            return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace ProcessTree
