/*
 * Implements the scheduler service interface by handing each call to the worker, the installed
 * service or the task file.
 */
#include "Tavrel/schedule/BackgroundScheduler.h"

#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/SchedulerWorker.h"

QCoro::Task<void> BackgroundScheduler::runForever(Cancellation::Token token)
{
    return SchedulerWorker::runForever(std::move(token));
}

QCoro::Task<void> BackgroundScheduler::once(QString root, bool notify)
{
    return SchedulerWorker::once(std::move(root), notify);
}

void BackgroundScheduler::refreshInstalledLocation()
{
    ScheduleService::refreshInstalledLocation();
}

void BackgroundScheduler::disable()
{
    ScheduleService::disable();
}

void BackgroundScheduler::pauseTasks(const QString &root)
{
    // The change runs under the repository's file lock, so a concurrent claim cannot overwrite it.
    // Only the flag changes: a running task stays marked as running.
    ScheduleRepository::update(root, [](QList<ScheduledTask> &tasks) {
        for (ScheduledTask &task : tasks)
            task.enabled = false;
    });
}
