#pragma once

#include "Tavrel/host/SchedulerService.h"

// The scheduler service of this build: the headless worker, the systemd
// user unit and the task file.
class BackgroundScheduler : public SchedulerService {
public:
    QCoro::Task<void> runForever(Cancellation::Token token = {}) override;
    QCoro::Task<void> once(QString root, bool notify) override;
    void refreshInstalledLocation() override;
    void disable() override;
    void pauseTasks(const QString &root) override;
};
