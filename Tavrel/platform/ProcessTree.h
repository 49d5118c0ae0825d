#pragma once

#include <QList>

#include <chrono>
#include <sys/types.h>

// The processes this one started, and those it adopts: a child that leaves
// its process group (a helper calling setsid()) is out of reach of the
// group's stop, and would outlive the application once its parent dies.
// Made the reaper of its orphaned descendants, the application gets them
// back as children and ends them at quit.
namespace ProcessTree {

// Asks the kernel to re-parent orphaned descendants to this process instead
// of init. False where the kernel refuses.
bool adoptOrphans();

// The processes whose parent is this one, living or not yet reaped.
QList<pid_t> children();

// Kills (SIGKILL) and reaps every child that is not in this process's own
// group, again as orphans arrive, until none is left or `deadline` passed.
// Children in our group (started without a group of their own, such as a
// service the application shares) are left alone; every child started
// through ChildProcess has its own group. Returns the processes it ended.
QList<pid_t> endChildrenOutsideOurGroup(std::chrono::milliseconds deadline);

} // namespace ProcessTree
