#include "Tavrel/platform/ProcessTree.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


namespace ProcessTree {

std::optional<Stat> stat(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.read(4096);
    // The name in parentheses may itself hold spaces and parentheses: the
    // fields start after the last closing one.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    // state ppid pgrp session tty_nr tpgid flags ... starttime (the 20th)
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 20 || fields.at(0).size() != 1)
        return std::nullopt;
    bool ok[5] = {};
    Stat result;
    result.state = fields.at(0).at(0);
    result.parent = pid_t(fields.at(1).toInt(&ok[0]));
    result.group = pid_t(fields.at(2).toInt(&ok[1]));
    result.session = pid_t(fields.at(3).toInt(&ok[2]));
    result.flags = fields.at(6).toULongLong(&ok[3]);
    result.startTime = fields.at(19).toULongLong(&ok[4]);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool each) { return each; }))
        return std::nullopt;
    // env_start and env_end, the 50th and 51st
    if (fields.size() > 48) {
        result.environmentStart = fields.at(47).toULongLong();
        result.environmentEnd = fields.at(48).toULongLong();
    }
    return result;
}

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

namespace {

// Whether `pid` carries the mark; nothing while it cannot tell yet. An
// empty read of the environment is not always an empty environment: the
// file reads the program that ran when it was opened, which an exec ends,
// and the program an exec starts shows none until it is laid out. A run's
// helper is often caught there (a setsid that execs the program it
// starts): read as unmarked, it would outlive the end. The kernel's bounds
// of the running program's environment tell the three apart.
std::optional<bool> readRunMark(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    // Gone, or not ours to read.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Read while capped: a hostile environment block need not be small.
    const QByteArray environment = file.read(1024 * 1024);
    if (!environment.isEmpty())
        return environment.split('\0').contains(runMark());
    const std::optional<Stat> state = stat(pid);
    if (!state || state->zombie())
        return false;
    if (state->environmentEnd != 0 && state->environmentEnd == state->environmentStart)
        return false;
    return std::nullopt;
}

} // namespace

bool carriesRunMark(pid_t pid)
{
    return readRunMark(pid).value_or(false);
}

QList<pid_t> children()
{
    QList<pid_t> result;
    const pid_t self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (number) {
            const std::optional<Stat> each = stat(pid);
            if (each && each->parent == self)
                result.append(pid);
        }
    }
    return result;
}

QList<pid_t> endMarkedChildren(std::chrono::milliseconds deadline)
{
    QList<pid_t> ended;
    // A child caught in its exec at a read is stopped: a stop takes hold
    // only once the exec is done, so the next pass reads its program laid
    // out. Read on a slow machine, a child that keeps exec'ing would
    // otherwise be caught there at every pass until the deadline, and left
    // running. One that turns out unmarked is let go on again.
    QList<pid_t> held;
    const auto letGo = [&held](pid_t pid) {
        if (held.removeOne(pid))
            ::kill(pid, SIGCONT);
    };
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        QList<pid_t> remaining;
        bool undecided = false;
        for (pid_t pid : children()) {
            // The mark is read before the kill and the pid is our unreaped
            // child, so it cannot name another process meanwhile.
            const std::optional<bool> marked = readRunMark(pid);
            if (!marked) {
                undecided = true;
                if (!held.contains(pid) && ::kill(pid, SIGSTOP) == 0)
                    held.append(pid);
                continue;
            }
            if (!*marked) {
                letGo(pid);
                continue;
            }
            held.removeOne(pid);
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
        // A child caught in its exec is read again on the next pass.
        if ((remaining.isEmpty() && !undecided) || std::chrono::steady_clock::now() >= until) {
            // Only those still ours: a pid reaped meanwhile may name another.
            for (pid_t pid : children())
                letGo(pid);
            return ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace ProcessTree
