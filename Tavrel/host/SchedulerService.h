#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

// The scheduled tasks as the entry and the application use them. This base
// runs nothing: the scheduler's own implementation replaces it in AppServices.
class SchedulerService {
public:
    virtual ~SchedulerService() = default;
    // The worker loop of "--scheduler"; returns only when cancelled.
    virtual QCoro::Task<void> runForever(Cancellation::Token token = {})
    {
        (void)token;
        co_return;
    }
    // One pass over the due tasks of the data folder `root`.
    virtual QCoro::Task<void> once(QString root, bool notify)
    {
        (void)root;
        (void)notify;
        co_return;
    }
    // Reinstalls the background service when it points at another
    // executable. Throws BridgeError with the sentence to show.
    virtual void refreshInstalledLocation() {}
    // Stops and removes the background service. Throws BridgeError.
    virtual void disable() {}
    // Switches every task of `root` off, in one locked update. Throws
    // BridgeError.
    virtual void pauseTasks(const QString &root) { (void)root; }
};
