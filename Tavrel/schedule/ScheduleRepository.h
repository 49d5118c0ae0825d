#pragma once

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/schedule/ScheduledTask.h"

#include <QList>
#include <QString>

#include <chrono>
#include <functional>

// The scheduled tasks' files in the data folder, shared by the application,
// the scheduler worker and the action history. The task file is changed only
// through update(), a read-modify-write under an exclusive lock on
// "schedules.lock", so that the application and the worker process never
// claim one run twice. Nothing is cached between calls.
class ScheduleRepository {
public:
    using Mutation = std::function<void(QList<ScheduledTask> &tasks)>;

    // update() could not take the lock before its deadline: another process
    // held it that long. Trying again later can succeed.
    class Busy : public BridgeError {
    public:
        using BridgeError::BridgeError;
    };

    // The shared data folder ("Zefra" in the user's data folder).
    static QString root();

    // The tasks of "schedules.json", in file order; empty when the file is
    // missing, unreadable or does not decode. Takes no lock and never fails.
    static QList<ScheduledTask> load(const QString &root = ScheduleRepository::root());

    // Applies `mutation` to the stored list and writes it back, under the
    // lock. A file that does not decode is first kept aside as
    // "schedules.json.unreadable-<date>". Throws BridgeError (Busy when the
    // lock stayed held past its deadline); the file is unchanged then.
    // `lockDeadline` bounds the wait for the lock (zero: one try).
    static void update(const QString &root, const Mutation &mutation,
                       std::chrono::milliseconds lockDeadline = FileLock::defaultDeadline);
    static void update(const Mutation &mutation) { update(root(), mutation); }

    // A run claimed this long ago that has not ended was cut off.
    static constexpr double staleAfter = 1800;

    // Marks "interrupted" the runs still "running" that were claimed more than
    // staleAfter seconds before `now` (or at an unknown time).
    static void interruptStale(QList<ScheduledTask> &tasks, double now);

    // Marks "interrupted" the runs still "running" whose claiming process is
    // known and no longer runs; returns them as they were claimed. Only
    // claims made on this machine, boot and PID namespace (or by an earlier
    // build, which did not say where) are judged so; the others wait for the
    // stale delay.
    static QList<ScheduledTask> interruptOrphaned(QList<ScheduledTask> &tasks);

    // Claims every enabled, due task that is not running, in one update, and
    // returns the claimed copies in file order. Stale runs are recovered in
    // the same update, so a run cut off while its process lived is claimed
    // again. Each claim records this process and where its id means it. The
    // runs whose process is gone are recovered first and, with `orphaned`,
    // handed back so that their failure can be reported. Throws what update()
    // throws.
    static QList<ScheduledTask> claimDue(const QString &root, double now, QList<ScheduledTask> *orphaned = nullptr);

    // Sets `state` on the task `taskID` only while `runID` is still its latest
    // run: a task deleted or claimed again meanwhile keeps its state. Throws
    // what update() throws.
    static void recordRunEnd(const QString &root, const QUuid &taskID, const QUuid &runID, const QString &state,
                             std::chrono::milliseconds lockDeadline = FileLock::defaultDeadline);

    // Writes "ScheduledResults/<ID>.json". Throws BridgeError.
    static void saveResult(const ScheduledResult &result, const QString &root = ScheduleRepository::root());
    // The same for a recovery's result, which never replaces a result already
    // written for the run: false then. Throws BridgeError.
    static bool saveRecovery(const ScheduledResult &result, const QString &root = ScheduleRepository::root());

    // The newest copy of a task file that was set aside as unreadable, or
    // nothing.
    static std::optional<QString> setAsideCopy(const QString &root = ScheduleRepository::root());

    static QString tasksPath(const QString &root);
    static QString lockPath(const QString &root);
    static QString resultsFolder(const QString &root);
};
