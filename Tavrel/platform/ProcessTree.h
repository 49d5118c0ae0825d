#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <optional>
#include <sys/types.h>

// The processes this one started for its runs, and those it adopts: a child
// that leaves its process group (a helper calling setsid()) is out of reach
// of the group's stop, and would outlive the application once its parent
// dies. Made the reaper of its orphaned descendants, the process gets them
// back as children and can end them. Only what carries the run mark is
// ended: a program opened for the user that was handed back to us is ours to
// leave alone.
namespace ProcessTree {

// The fields of /proc/<pid>/stat the application looks at.
struct Stat {
    char state = 0; // 'R', 'S', 'Z', ...
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    quint64 flags = 0;
    quint64 startTime = 0; // clock ticks after boot
    // Where the running program's environment lies in its memory: both 0
    // while an exec has not laid it out yet, or when the kernel does not
    // show them to us; equal when the environment is empty.
    quint64 environmentStart = 0;
    quint64 environmentEnd = 0;
    bool zombie() const { return state == 'Z' || state == 'X'; }
    bool kernelThread() const { return (flags & 0x00200000) != 0; } // PF_KTHREAD
};

// Nothing when `pid` runs no longer or cannot be read.
std::optional<Stat> stat(pid_t pid);

// Asks the kernel to re-parent orphaned descendants to this process instead
// of init. False where the kernel refuses.
bool adoptOrphans();

// "TAVREL_RUN=<identifier of this process>": the environment entry every
// child started for a run carries, and hands down to what it starts.
QByteArray runMark();

// Whether `pid` carries runMark() in its environment.
bool carriesRunMark(pid_t pid);

// The processes whose parent is this one, living or not yet reaped.
QList<pid_t> children();

// Kills (SIGKILL) and reaps every child that carries the run mark, again as
// marked orphans arrive, until none is left or `deadline` passed. Any other
// child (a program opened for the user, adopted when its launcher ended) is
// left running. Returns the processes it ended.
QList<pid_t> endMarkedChildren(std::chrono::milliseconds deadline);

} // namespace ProcessTree
