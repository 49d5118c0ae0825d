#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Programs opened for the user (a link's handler, an application, the window
// opened from a notification). They must outlive whoever opened them: a
// stopping worker or a quitting application never takes them along. Where
// the user's service manager runs they are started by it, as a transient
// service of their own: neither our descendants (an orphan would come back
// to us, the reaper of our descendants) nor in our cgroup (which a stop of
// the worker's unit ends whole).
namespace UserPrograms {

struct Program {
    QString program;          // absolute path
    QStringList arguments;
    QString workingDirectory; // empty: the home folder
    QStringList environment;  // "NAME=value" entries added to what it gets
};

// Where the user's service manager answers in the runtime folder and
// systemd-run is installed.
bool managerRuns();

// Starts `program` for the user: a transient service of the manager where one
// runs, given this session's display and bus; elsewhere detached. Returns its
// process id (0 when it already ended), or nothing when it could not be
// started. Waits on child processes: never on the interface thread.
std::optional<qint64> start(const Program &program);

} // namespace UserPrograms
