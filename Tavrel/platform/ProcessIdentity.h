#pragma once

#include <QtGlobal>

#include <optional>

// A process named so that it cannot be mistaken for a later one: its id and
// its start time (clock ticks after boot, from /proc), since ids are reused.
struct ProcessIdentity {
    qint64 pid = 0;
    qint64 started = 0;

    // This process; nothing where /proc cannot tell its start time.
    static std::optional<ProcessIdentity> self();
    // The process now running under `pid`, when there is one (a zombie
    // counts as gone).
    static std::optional<ProcessIdentity> of(qint64 pid);
    // Whether the very process named still runs.
    bool running() const;

    bool operator==(const ProcessIdentity &) const = default;
};
