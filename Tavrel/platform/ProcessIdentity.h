#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// A process named so that it cannot be mistaken for a later one: its id and
// its start time (clock ticks after boot, from /proc), since ids are reused.
struct ProcessIdentity {
    qint64 pid = 0;
    qint64 started = 0;

    // Where a process id names one process: the machine, its boot and the
    // PID namespace. A part that cannot be read is absent; so is the
    // namespace where /proc numbers another namespace's processes, since ids
    // read there name other processes than ours.
    struct Place {
        std::optional<QString> machine;
        std::optional<QString> boot;
        std::optional<qint64> pidNamespace;
    };
    // This process's place, read once: none of it changes while it runs.
    static const Place &here();

    // This process; nothing where /proc cannot tell its start time or
    // numbers another namespace's processes.
    static std::optional<ProcessIdentity> self();
    // The process now running under `pid`, when there is one (a zombie
    // counts as gone).
    static std::optional<ProcessIdentity> of(qint64 pid);
    // Whether the very process named still runs.
    bool running() const;

    bool operator==(const ProcessIdentity &) const = default;
};
