#pragma once

#include <QString>

#include <chrono>
#include <optional>

// What concerns every bridge job at once.
namespace BridgeJobs {

// Tests only: the one Codex program BridgeJob::executable() considers while
// set. No environment variable chooses it.
void setExecutableForTesting(std::optional<QString> path);

// At quit, after the jobs were cancelled: waits until every job's child is
// stopped and reaped (a child that ignores SIGTERM gets SIGKILL after its
// grace), at most `deadline`. True when none is left running.
bool waitForAll(std::chrono::milliseconds deadline);

} // namespace BridgeJobs
