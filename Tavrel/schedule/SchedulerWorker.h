#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

// Answers due scheduled tasks without any window: in the background service
// ("--scheduler"), in the one-shot mode and in the application while no
// service is installed.
namespace SchedulerWorker {

// Claims the due tasks of `root` and runs them one after the other: one
// result file per run, the task's last state, and with `notify` one
// notification per run. Never throws; a cancelled pass stops at once and
// leaves its run "running".
QCoro::Task<void> once(QString root, bool notify, Cancellation::Token token = {});

// Sets the last state of a run that an answer in the application resumed
// (see ScheduleRepository::recordRunEnd) at once when the task file is free,
// else off the calling thread, trying again while it is busy. Never waits
// for the lock; never throws.
void recordResumedRunEnd(QString root, QUuid taskID, QUuid runID, QString state);

// Recovers stale runs, then runs a pass 30 s after the end of each pass
// until `token` is cancelled.
QCoro::Task<void> runForever(Cancellation::Token token = {});

} // namespace SchedulerWorker
