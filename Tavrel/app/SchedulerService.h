#pragma once

#include <QCoroTask>
#include <QString>

// The scheduled tasks as the entry and the application use them. This base
// runs nothing: the scheduler's own implementation replaces it in AppServices.
class SchedulerService {
public:
    virtual ~SchedulerService() = default;
    // The worker loop of "--scheduler"; returns only when cancelled.
    virtual QCoro::Task<void> runForever() { co_return; }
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
};
