#pragma once

#include "Tavrel/sync/ZefraResetKind.h"

#include <QCoroTask>

#include <functional>

class AssistantStore;
class FolderSync;
class ZefraNetwork;

// Runs a reset level from start to end, in a fixed order, and ends by asking
// the application to quit, so that no running service writes back what was
// removed. Main thread; the sync folder's lookup and erase and the keychain
// removals run on worker threads and are awaited one at a time.
namespace ZefraReset {

struct Environment {
    FolderSync *sync = nullptr;      // nullptr: FolderSync::shared()
    ZefraNetwork *network = nullptr; // nullptr: ZefraNetwork::shared()
    std::function<void()> terminate; // empty: QCoreApplication::quit()
    // Closes every window but the settings, once the store has stopped; the
    // interface supplies it (empty: no window to close).
    std::function<void()> closeWindows;
};

// Throws BridgeError with the sentence to show: a refusal before anything
// stopped, the error of the scheduler's or the store's preparation
// unchanged, or, once the sync is being stopped, the incomplete-reset
// sentence with the failing step's own sentence as its detail. Nothing is
// rolled back; a second call repeats every step.
QCoro::Task<void> perform(ZefraResetKind kind, AssistantStore *store, Environment environment = {});

} // namespace ZefraReset
