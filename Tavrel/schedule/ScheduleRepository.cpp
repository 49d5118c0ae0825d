/*
 * Keeps the scheduled tasks in one JSON file under a root folder and each run's result in a file
 * of its own. Changes to the list go through update, which holds a file lock across reading,
 * mutating and writing, so processes sharing the root do not lose each other's changes. claimDue
 * records the claiming process in the task; later passes use that identity, or the age of the run,
 * to mark abandoned runs as interrupted. load takes no lock and hides failures, so its result must
 * not be used as the base for a write.
 */
#include "Tavrel/schedule/ScheduleRepository.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/ProcessIdentity.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace {

// Far above any real task list; a larger file is not one.
constexpr qint64 taskFileCap = 64 * 1024 * 1024;

BridgeError cannotSave()
{
    return BridgeError(L("Impossible de sauvegarder les tâches."));
}

// Written so that NaN fails too.
bool isWholeWithin(double value, double first, double last)
{
    return value >= first && value <= last && std::floor(value) == value;
}

// A worker recorded with numbers that no process id or start time can be
// comes from a damaged or hostile file; converting them to integers would be
// undefined, so such a number counts as not recorded.
void forgetImpossibleWorker(ScheduledTask &task)
{
    constexpr double largestProcess = std::numeric_limits<qint32>::max();
    constexpr double largestStart = 9007199254740992.0; // 2^53, exact in a double
    // Only the impossible number is dropped, not the task. interruptOrphaned needs both process
    // and start time, so a task missing either is left to the stale delay.
    if (task.workerProcess && !isWholeWithin(*task.workerProcess, 1, largestProcess))
        task.workerProcess.reset();
    if (task.workerStarted && !isWholeWithin(*task.workerStarted, 0, largestStart))
        task.workerStarted.reset();
    // The kernel numbers namespaces with unsigned 32-bit inodes.
    if (task.workerPIDNamespace && !isWholeWithin(*task.workerPIDNamespace, 1, 4294967295.0))
        task.workerPIDNamespace.reset();
}

// A process id names a process only on the machine, boot and PID namespace
// it was read in; a claim made anywhere else is left to the stale delay. A
// claim that says nothing of where it was made comes from an earlier build
// and is judged as those judged it.
bool judgedByProcessHere(const ScheduledTask &task, const ProcessIdentity::Place &here)
{
    // When this process cannot tell its own PID namespace, no recorded id can be matched to it,
    // and every claim waits for the stale delay.
    if (!here.pidNamespace)
        return false;
    if (!task.workerMachine && !task.workerBoot && !task.workerPIDNamespace)
        return true;
    // Two empty optionals compare equal, so an unknown boot here must be ruled out first;
    // otherwise it would match a claim that recorded none.
    return here.boot && task.workerBoot == here.boot && task.workerMachine == here.machine &&
           task.workerPIDNamespace == double(*here.pidNamespace);
}

// Throws DecodingError when the bytes are not a task array.
QList<ScheduledTask> decodeTasks(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw DecodingError(QStringLiteral("schedules.json: not a JSON array"));
    QList<ScheduledTask> tasks =
        RecordJson::decodeList<ScheduledTask>(document.array(), QStringLiteral("tasks"), ScheduledTask::fromJson);
    for (ScheduledTask &task : tasks)
        forgetImpossibleWorker(task);
    return tasks;
}

// Qt keeps the keys of a JSON object sorted, so equal tasks give equal bytes. The comparison in
// update relies on this.
QByteArray encodeTasks(const QList<ScheduledTask> &tasks)
{
    const QJsonArray array = RecordJson::encodeList(tasks, [](const ScheduledTask &task) { return task.toJson(); });
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The stored list for an update. A damaged file is moved aside first, so the
// list written afterwards never replaces what the user had.
QList<ScheduledTask> readForUpdate(const QString &path)
{
    std::optional<QByteArray> bytes;
    try {
        // A failed read must stop the update: treating it as an empty list would let the later
        // write replace a file that may be intact.
        bytes = AtomicFile::readCapped(path, taskFileCap);
    } catch (const FileError &) {
        throw cannotSave();
    }
    // A missing or blank file is a valid empty list, with nothing to set aside.
    if (!bytes || bytes->trimmed().isEmpty())
        return {};
    try {
        return decodeTasks(*bytes);
    } catch (const DecodingError &) {
    }
    // Reached only when decoding failed. If the damaged file cannot be moved, the update stops
    // before anything is written over it.
    try {
        DamagedFile::moveAside(path);
    } catch (const FileError &) {
        throw cannotSave();
    }
    return {};
}

} // namespace

QString ScheduleRepository::root()
{
    return DataPaths::dataFolder();
}

QString ScheduleRepository::tasksPath(const QString &root)
{
    return root + QStringLiteral("/schedules.json");
}

QString ScheduleRepository::lockPath(const QString &root)
{
    return root + QStringLiteral("/schedules.lock");
}

QString ScheduleRepository::resultsFolder(const QString &root)
{
    return root + QStringLiteral("/ScheduledResults");
}

// A missing, oversized, unreadable or damaged file gives an empty list, so callers cannot tell
// these from having no tasks. The damaged file stays where it is; only an update moves it.
QList<ScheduledTask> ScheduleRepository::load(const QString &root)
{
    try {
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(tasksPath(root), taskFileCap);
        if (!bytes)
            return {};
        return decodeTasks(*bytes);
    } catch (const std::exception &) {
        return {};
    }
}

// The mutation edits the list in place while the lock is held, so it should be short. If it
// throws, the write is never reached.
void ScheduleRepository::update(const QString &root, const Mutation &mutation, std::chrono::milliseconds lockDeadline)
{
    try {
        // The lock file lives in this folder, so the folder has to exist before the lock can be
        // taken.
        AtomicFile::ensureFolder(root, 0700);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
    const FileLock lock(lockPath(root), lockDeadline);
    // A timeout gets its own exception type, with the same message, so that a caller can tell a
    // busy file from one that cannot be locked.
    if (lock.timedOut())
        throw ScheduleRepository::Busy(cannotSave().message());
    if (!lock.held())
        throw cannotSave();
    const QString path = tasksPath(root);
    QList<ScheduledTask> tasks = readForUpdate(path);
    // Every start and every pass runs an update: one that changed nothing
    // leaves the file (a missing one is still created).
    const QByteArray before = AtomicFile::exists(path) ? encodeTasks(tasks) : QByteArray();
    mutation(tasks);
    const QByteArray after = encodeTasks(tasks);
    // Both sides are encoded from decoded tasks, so a file that differs only in spacing is not
    // rewritten. After a damaged file was moved aside nothing exists at the path, before is null,
    // and even an empty list is written.
    if (!before.isNull() && after == before)
        return;
    try {
        AtomicFile::write(path, after, 0600);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
}

// A running task without a start time counts as stale. The comparison is strict: a run begun
// exactly staleAfter seconds before now is still kept.
void ScheduleRepository::interruptStale(QList<ScheduledTask> &tasks, double now)
{
    for (ScheduledTask &task : tasks) {
        if (task.lastState == QLatin1String("running") && (!task.lastRun || *task.lastRun < now - staleAfter))
            task.lastState = QStringLiteral("interrupted");
    }
}

QList<ScheduledTask> ScheduleRepository::interruptOrphaned(QList<ScheduledTask> &tasks)
{
    QList<ScheduledTask> orphaned;
    const ProcessIdentity::Place &here = ProcessIdentity::here();
    for (ScheduledTask &task : tasks) {
        if (task.lastState != QLatin1String("running") || !task.workerProcess || !task.workerStarted ||
            !judgedByProcessHere(task, here))
            continue;
        // The start time goes with the process id because the system reuses ids: a newer process
        // with the same number is not the worker.
        const ProcessIdentity worker{qint64(*task.workerProcess), qint64(*task.workerStarted)};
        if (worker.running())
            continue;
        // The copy is taken before the state changes, so the caller receives the task as it was,
        // still "running" and with the details of the lost run.
        orphaned.append(task);
        task.lastState = QStringLiteral("interrupted");
    }
    return orphaned;
}

// Orphans are collected before the stale check, which would otherwise mark some of them
// interrupted and hide them from the report. Both come before the claims, so a task freed here can
// be claimed again in the same pass if it is due.
QList<ScheduledTask> ScheduleRepository::claimDue(const QString &root, double now, QList<ScheduledTask> *orphaned)
{
    QList<ScheduledTask> claimed;
    const std::optional<ProcessIdentity> self = ProcessIdentity::self();
    update(root, [&](QList<ScheduledTask> &tasks) {
        const QList<ScheduledTask> gone = interruptOrphaned(tasks);
        // Filled before the file is written, so the list counts only if this call returns without
        // throwing.
        if (orphaned)
            *orphaned = gone;
        interruptStale(tasks, now);
        for (ScheduledTask &task : tasks) {
            // A task due exactly at now is claimed. One still marked running is skipped even when
            // its next time has passed, so its runs do not overlap.
            if (!task.enabled || task.nextRun > now || task.lastState == QLatin1String("running"))
                continue;
            task.claim(now);
            // The previous worker's fields are cleared even when our own identity is unknown.
            // Otherwise the new run would carry a dead process's id, and the next pass would take
            // it for orphaned.
            task.workerProcess.reset();
            task.workerStarted.reset();
            task.workerMachine.reset();
            task.workerBoot.reset();
            task.workerPIDNamespace.reset();
            if (self) {
                const ProcessIdentity::Place &here = ProcessIdentity::here();
                task.workerProcess = double(self->pid);
                task.workerStarted = double(self->started);
                task.workerMachine = here.machine;
                task.workerBoot = here.boot;
                if (here.pidNamespace)
                    task.workerPIDNamespace = double(*here.pidNamespace);
            }
            // Copied last, so the caller's tasks hold the same claim and worker fields as the
            // saved list.
            claimed.append(task);
        }
    });
    return claimed;
}

std::optional<QString> ScheduleRepository::setAsideCopy(const QString &root)
{
    const QStringList copies = DamagedFile::copies(tasksPath(root));
    if (copies.isEmpty())
        return std::nullopt;
    return copies.last();
}

// Both ids must match. If the task has since been given another run, the late end of the old one
// finds nothing to change, and update leaves the file alone.
void ScheduleRepository::recordRunEnd(const QString &root, const QUuid &taskID, const QUuid &runID,
                                      const QString &state, std::chrono::milliseconds lockDeadline)
{
    update(
        root,
        [&](QList<ScheduledTask> &tasks) {
            for (ScheduledTask &task : tasks) {
                if (task.id == taskID && task.runID == runID) {
                    task.lastState = state;
                    // Leaves only the lambda; update then goes on to write the list.
                    return;
                }
            }
        },
        lockDeadline);
}

void ScheduleRepository::saveResult(const ScheduledResult &result, const QString &root)
{
    const QString folder = resultsFolder(root);
    try {
        AtomicFile::ensureFolder(folder, 0700);
        const QByteArray data = QJsonDocument(result.toJson()).toJson(QJsonDocument::Compact);
        AtomicFile::write(folder + QLatin1Char('/') + RecordJson::uuidText(result.id) + QStringLiteral(".json"), data,
                          0600);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
}

// Builds the same path as saveResult, so a recovery result with the id of a saved one aims at the
// same file. It goes through writeNew and passes on its answer, which callers should check.
bool ScheduleRepository::saveRecovery(const ScheduledResult &result, const QString &root)
{
    const QString folder = resultsFolder(root);
    try {
        AtomicFile::ensureFolder(folder, 0700);
        const QByteArray data = QJsonDocument(result.toJson()).toJson(QJsonDocument::Compact);
        return AtomicFile::writeNew(
            folder + QLatin1Char('/') + RecordJson::uuidText(result.id) + QStringLiteral(".json"), data, 0600);
    } catch (const FileError &error) {
        throw BridgeError(error.description());
    }
}
