/*
 * Exercises the file of scheduled tasks through ScheduleRepository: claiming what is due,
 * recovering runs whose worker is gone or whose claim is too old, and keeping the file intact when
 * it is damaged, unreadable or cannot be written. A typical test writes the task file with the
 * store helper, calls claimDue or update, then reads the result back through load or as raw JSON.
 * The current time is a fixed number handed to claimDue, so due times and claim ages are exact
 * offsets from it. Where claimDue gets a list as last argument, it receives the runs recovered
 * because their process is gone, not those recovered by age.
 */
#include "tests/support/TempXdg.h"

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/host/CoreStartup.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/ProcessIdentity.h"
#include "Tavrel/schedule/ScheduleRepository.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

// Registered so that a test column can hold it; an empty optional is a claim whose time the file
// does not give.
Q_DECLARE_METATYPE(std::optional<double>)
using ClaimPlace = std::tuple<std::optional<QString>, std::optional<QString>, std::optional<double>>;
// The order is machine id, boot id, PID namespace, and must match the std::tie that spreads a row
// over the task's fields.
Q_DECLARE_METATYPE(ClaimPlace)

class ScheduleRepositoryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstUpdateCreatesFolderLockAndEmptyList();
    void claimsDueTasksInFileOrder();
    void claimedValuesAreInTheFile();
    void staleRunsAreRecoveredByAClaim_data();
    void staleRunsAreRecoveredByAClaim();
    void recordedWorkerOutOfRangeIsAbsent_data();
    void recordedWorkerOutOfRangeIsAbsent();
    void damagedFileIsKeptAside_data();
    void damagedFileIsKeptAside();
    void unreadableFileIsNeverReplaced();
    void failedWriteLeavesThePreviousFile();
    void savedResultIsNamedAfterItsRun();
    void reporterChangesOnlyTheMatchingRun_data();
    void reporterChangesOnlyTheMatchingRun();
    void processesClaimEachTaskOnce();
    void claimIsJudgedByProcessOnlyWhereItsIdMeansIt_data();
    void claimIsJudgedByProcessOnlyWhereItsIdMeansIt();
    void claimRecordsWhereItWasMade();
    void claimOfAGoneProcessIsJudgedByWhereItWasMade_data();
    void claimOfAGoneProcessIsJudgedByWhereItWasMade();
    void updateThatChangesNothingWritesNothing();
};

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look alike to
// the caller.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    // Some tests use a root below their temporary folder that does not exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Writes the file without going through the repository, so no lock is taken and a test can plant
// states such as a running task with impossible worker numbers.
void store(const QString &root, const QList<ScheduledTask> &tasks)
{
    QJsonArray array;
    for (const ScheduledTask &task : tasks)
        array.append(task.toJson());
    writeBytes(ScheduleRepository::tasksPath(root), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// Daily unless told otherwise, so a claim moves the task to its next day; a "once" task is
// disabled by its claim instead.
ScheduledTask task(const QString &name, double nextRun, const QString &recurrence = QStringLiteral("daily"))
{
    ScheduledTask result(name, QStringLiteral("Question de ") + name);
    result.nextRun = nextRun;
    result.recurrence = recurrence;
    return result;
}

QStringList names(const QList<ScheduledTask> &tasks)
{
    QStringList result;
    for (const ScheduledTask &entry : tasks)
        result.append(entry.name);
    return result;
}

QStringList asideFiles(const QString &root)
{
    return QDir(root).entryList({QStringLiteral("schedules.json.unreadable-*")}, QDir::Files);
}

// In seconds, as the 86400 added for a daily task shows.
const double now = 800000000;

// Above the kernel's largest process id: no process has it.
double goneProcess()
{
    // Read at run time because the limit can be configured: a limit of 32768 gives 32769. If the
    // file cannot be read the result is 0, which the data slot for worker numbers rejects by
    // asking for more than 1.
    QFile limit(QStringLiteral("/proc/sys/kernel/pid_max"));
    return limit.open(QIODevice::ReadOnly) ? limit.readAll().trimmed().toDouble() + 1 : 0;
}

} // namespace

void ScheduleRepositoryTest::firstUpdateCreatesFolderLockAndEmptyList()
{
    QTemporaryDir base;
    // Two levels that do not exist yet: loading must leave them absent, and the first claim must
    // create both.
    const QString root = base.path() + QStringLiteral("/deep/Zefra");

    QVERIFY(ScheduleRepository::load(root).isEmpty());
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(ScheduleRepository::claimDue(root, now).isEmpty());

    // A claim that finds no file writes the empty list, although nothing was due.
    QCOMPARE(readAll(ScheduleRepository::tasksPath(root)), QByteArray("[]"));
    struct stat lock {};
    QCOMPARE(::stat(QFile::encodeName(ScheduleRepository::lockPath(root)).constData(), &lock), 0);
    // The mask drops the file type bits that st_mode also holds.
    QCOMPARE(lock.st_mode & 0777, mode_t(0600));
    QCOMPARE(lock.st_size, off_t(0));

    ScheduleRepository::update(root, [](QList<ScheduledTask> &tasks) { tasks.append(task("A", now)); });
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(ScheduleRepository::lockPath(root)).constData(), &after), 0);
    // The lock file has to stay the same inode. If an update replaced it, two processes could each
    // hold a lock on a different file and both write.
    QCOMPARE(after.st_ino, lock.st_ino);
    QCOMPARE(after.st_size, off_t(0));
    QCOMPARE(names(ScheduleRepository::load(root)), QStringList{"A"});
}

void ScheduleRepositoryTest::claimsDueTasksInFileOrder()
{
    QTemporaryDir root;
    // Overdue by far more than the others, so only the enabled flag keeps it from being claimed.
    ScheduledTask disabled = task("disabled", now - 1e6);
    disabled.enabled = false;
    ScheduledTask running = task("running", now - 10);
    running.lastState = QStringLiteral("running");
    // Claimed five seconds ago with no worker recorded: too recent to be recovered by age, so the
    // task stays taken.
    running.lastRun = now - 5;
    ScheduledTask finished = task("finished", now - 10);
    finished.lastState = QStringLiteral("finished");
    store(root.path(),
          {task("due", now - 3600), disabled, task("later", now + 1), running, task("atNow", now), finished});

    const QList<ScheduledTask> claimed = ScheduleRepository::claimDue(root.path(), now);

    // A task is due when its time is at or before now: "atNow" is in, "later" at now + 1 is out.
    // The order is that of the file; sorted by due time, "finished" (now - 10) would come before
    // "atNow".
    QCOMPARE(names(claimed), (QStringList{"due", "atNow", "finished"}));
    QCOMPARE(names(ScheduleRepository::load(root.path())),
             (QStringList{"due", "disabled", "later", "running", "atNow", "finished"}));
    // The claimed tasks are now running and moved on by a day, so a second claim at the same
    // instant gets nothing.
    QVERIFY(ScheduleRepository::claimDue(root.path(), now).isEmpty());
}

void ScheduleRepositoryTest::claimedValuesAreInTheFile()
{
    QTemporaryDir root;
    store(root.path(), {task("once", now - 60, QStringLiteral("once")), task("daily", now - 60)});

    const QList<ScheduledTask> claimed = ScheduleRepository::claimDue(root.path(), now);
    const QList<ScheduledTask> stored = ScheduleRepository::load(root.path());

    QCOMPARE(claimed.size(), 2);
    // What the caller receives must equal what was saved, field by field, including the run id.
    for (int i = 0; i < 2; ++i)
        QCOMPARE(stored[i].toJson(), claimed[i].toJson());
    // A one-time task is switched off by its claim and keeps its planned time.
    QVERIFY(!stored[0].enabled);
    QCOMPARE(stored[0].nextRun, now - 60);
    // The next run counts from the planned time, not from the claim: 799999940 + 86400 =
    // 800086340, where counting from now would give 800086400.
    QCOMPARE(stored[1].nextRun, now - 60 + 86400);
    QVERIFY(*stored[0].runID != *stored[1].runID);
}

void ScheduleRepositoryTest::staleRunsAreRecoveredByAClaim_data()
{
    QTest::addColumn<std::optional<double>>("claimedAgo");
    QTest::addColumn<bool>("recovered");

    // The limit is exclusive: 1860 seconds is stale, exactly 1800 is not.
    QTest::newRow("31 minutes") << std::optional<double>(31 * 60) << true;
    QTest::newRow("exactly 30 minutes") << std::optional<double>(30 * 60) << false;
    QTest::newRow("a moment ago") << std::optional<double>(1) << false;
    // Without a claim time nothing shows the run to be recent, so it is recovered.
    QTest::newRow("unknown claim time") << std::optional<double>() << true;
}

void ScheduleRepositoryTest::staleRunsAreRecoveredByAClaim()
{
    QFETCH(std::optional<double>, claimedAgo);
    QFETCH(bool, recovered);
    QTemporaryDir root;
    // Neither task records a worker, so the age of the claim alone decides.
    ScheduledTask due = task("due", now - 3600);
    due.lastState = QStringLiteral("running");
    ScheduledTask later = task("later", now + 3600);
    later.lastState = QStringLiteral("running");
    if (claimedAgo) {
        due.lastRun = now - *claimedAgo;
        later.lastRun = now - *claimedAgo;
    }
    store(root.path(), {due, later});

    const QList<ScheduledTask> claimed = ScheduleRepository::claimDue(root.path(), now);

    // A stale run whose task is due is recovered and claimed again in the same call, so "due" is
    // returned.
    QCOMPARE(names(claimed), recovered ? QStringList{"due"} : QStringList());
    const QList<ScheduledTask> stored = ScheduleRepository::load(root.path());
    // "later" is not due, so it shows the recovery by itself: the state changes to interrupted and
    // the time of the last run is kept.
    QCOMPARE(stored[1].lastState, std::optional<QString>(recovered ? "interrupted" : "running"));
    QCOMPARE(stored[1].lastRun, later.lastRun);
}

// A worker recorded with numbers no process can have (a damaged or hostile
// file) counts as not recorded: the run waits for the stale delay, and the
// numbers are not written back.
void ScheduleRepositoryTest::recordedWorkerOutOfRangeIsAbsent_data()
{
    QTest::addColumn<double>("process");
    QTest::addColumn<double>("started");
    QTest::addColumn<bool>("recovered");

    const double gone = goneProcess();
    // Guards the rows below: with a result of 0 from goneProcess they would no longer describe a
    // process that is gone.
    QVERIFY(gone > 1);
    QTest::newRow("a process that is gone") << gone << 1.0 << true;
    // Converting a double this large to an integer type is undefined in C++, so the range has to
    // be checked on the double first.
    QTest::newRow("process id 1e300") << 1e300 << 1.0 << false;
    QTest::newRow("process id -1e300") << -1e300 << 1.0 << false;
    // This is 2^32 + 1, which a cut to 32 bits would turn into process 1.
    QTest::newRow("process id past 32 bits") << 4294967297.0 << 1.0 << false;
    QTest::newRow("negative process id") << -1.0 << 1.0 << false;
    // Dropping the fraction would give the id of the gone process and recover the run at once.
    QTest::newRow("process id with a fraction") << gone + 0.5 << 1.0 << false;
    // The process id is the usable one from the first row; an impossible start time is enough to
    // set the whole record aside.
    QTest::newRow("start time 1e300") << gone << 1e300 << false;
    QTest::newRow("start time -1e300") << gone << -1e300 << false;
    QTest::newRow("negative start time") << gone << -1.0 << false;
}

void ScheduleRepositoryTest::recordedWorkerOutOfRangeIsAbsent()
{
    QFETCH(double, process);
    QFETCH(double, started);
    QFETCH(bool, recovered);
    QTemporaryDir root;
    // Planned for later, so even a recovered run is not claimed again and claimDue returns nothing
    // in all rows.
    ScheduledTask running = task("running", now + 3600);
    running.lastState = QStringLiteral("running");
    // One second old, well inside the stale delay, so a recovery can only come from the recorded
    // process.
    running.lastRun = now - 1;
    running.workerProcess = process;
    running.workerStarted = started;
    store(root.path(), {running});

    QList<ScheduledTask> orphaned;
    QVERIFY(ScheduleRepository::claimDue(root.path(), now, &orphaned).isEmpty());

    QCOMPARE(orphaned.size(), recovered ? 1 : 0);
    const QList<ScheduledTask> stored = ScheduleRepository::load(root.path());
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].lastState, std::optional<QString>(recovered ? "interrupted" : "running"));
    // Only the numbers a process can have are written back, once a change
    // makes the file be written.
    ScheduleRepository::update(root.path(), [](QList<ScheduledTask> &tasks) { tasks[0].name += QStringLiteral("+"); });
    // Read as raw JSON, since load would already have dropped the numbers that are out of range.
    const QJsonObject written =
        QJsonDocument::fromJson(readAll(ScheduleRepository::tasksPath(root.path()))).array().at(0).toObject();
    // The default stands in for a missing key, so the check passes if the number was left out or
    // is the valid one, and fails if something like 1e300 was written back.
    QCOMPARE(written.value(QStringLiteral("workerProcess")).toDouble(goneProcess()), goneProcess());
    QCOMPARE(written.value(QStringLiteral("workerStarted")).toDouble(1.0), 1.0);
}

void ScheduleRepositoryTest::damagedFileIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("content");

    // Three kinds of damage: text cut off in the middle, valid JSON that is not a list, and a list
    // whose entry lacks required keys.
    QTest::newRow("not JSON") << QByteArray("[{\"id\":");
    QTest::newRow("an object") << QByteArray("{}");
    QTest::newRow("a task missing a key") << QByteArray(R"([{"id":"0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A"}])");
}

void ScheduleRepositoryTest::damagedFileIsKeptAside()
{
    QFETCH(QByteArray, content);
    QTemporaryDir root;
    writeBytes(ScheduleRepository::tasksPath(root.path()), content);

    QVERIFY(ScheduleRepository::load(root.path()).isEmpty());
    QVERIFY(ScheduleRepository::claimDue(root.path(), now).isEmpty());

    // One copy after both a load and a claim: the damaged file is not set aside twice.
    const QStringList aside = asideFiles(root.path());
    QCOMPARE(aside.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^schedules\\.json\\.unreadable-\\d{4}-\\d\\d-\\d\\d-\\d{6}$"))
                .match(aside.first())
                .hasMatch());
    const QString asidePath = root.path() + QLatin1Char('/') + aside.first();
    QCOMPARE(readAll(asidePath), content);
    // Qt's permission flags use one hexadecimal digit per class, hence 0x7777. Qt reports the
    // owner's rights a second time as those of the current user, so this is mode 0600 with nothing
    // for group or others.
    QCOMPARE(QFileInfo(asidePath).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    // The claim goes on with a fresh empty list once the damaged bytes are kept elsewhere.
    QCOMPARE(readAll(ScheduleRepository::tasksPath(root.path())), QByteArray("[]"));
}

void ScheduleRepositoryTest::unreadableFileIsNeverReplaced()
{
    // A FIFO would block a plain read; it must be refused, not waited on.
    QTemporaryDir root;
    const QByteArray fifo = QFile::encodeName(ScheduleRepository::tasksPath(root.path()));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);

    // Loading reports no tasks, and must return at once though no writer has the FIFO open.
    QVERIFY(ScheduleRepository::load(root.path()).isEmpty());
    try {
        // Unlike damaged content, a file that cannot be read makes the update throw, because
        // nobody knows what a write would destroy.
        ScheduleRepository::update(root.path(), [](QList<ScheduledTask> &tasks) { tasks.append(task("A", now)); });
        QFAIL("the update wrote over a file it could not read");
    } catch (const BridgeError &error) {
        QCOMPARE(error.message(), QStringLiteral("Impossible de sauvegarder les tâches."));
    }
    struct stat info {};
    // Looks at the path without opening it, so the check itself cannot block. The FIFO must still
    // be there, neither replaced nor moved aside.
    QCOMPARE(::lstat(fifo.constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    QVERIFY(asideFiles(root.path()).isEmpty());
}

void ScheduleRepositoryTest::failedWriteLeavesThePreviousFile()
{
    QTemporaryDir root;
    store(root.path(), {task("kept", now + 60)});
    const QByteArray before = readAll(ScheduleRepository::tasksPath(root.path()));

    // The file-size limit makes the write itself fail, whoever runs the test.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
    // repository can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, since an unprivileged process may raise that again up to the
    // hard one. The 8192 characters added below cannot fit in 4096 bytes, while the file already
    // there does.
    small.rlim_cur = 4096;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        ScheduleRepository::update(root.path(), [](QList<ScheduledTask> &tasks) {
            tasks.append(ScheduledTask(QStringLiteral("big"), QString(8192, QLatin1Char('x'))));
        });
    } catch (const BridgeError &) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    // Checked after the limit and the signal handler are put back: a failing check returns at once
    // and would leave both in force for the tests that follow.
    QVERIFY(threw);
    QCOMPARE(readAll(ScheduleRepository::tasksPath(root.path())), before);
    // The lock was released on the way out.
    ScheduleRepository::update(root.path(), [](QList<ScheduledTask> &) {});
}

void ScheduleRepositoryTest::savedResultIsNamedAfterItsRun()
{
    QTemporaryDir base;
    // This folder does not exist yet; saving the result has to create it along with
    // ScheduledResults.
    const QString root = base.path() + QStringLiteral("/Zefra");
    ScheduledResult result;
    result.id = QUuid::createUuid();
    result.taskID = QUuid::createUuid();
    result.text = QStringLiteral("Réponse");
    result.completedAt = now;

    ScheduleRepository::saveResult(result, root);

    const QString path =
        root + QStringLiteral("/ScheduledResults/") + RecordJson::uuidText(result.id) + QStringLiteral(".json");
    // Upper-casing the whole name and then restoring the extension changes nothing only if the id
    // is already in upper case.
    QVERIFY(QFileInfo(path).fileName() == QFileInfo(path).fileName().toUpper().replace(".JSON", ".json"));
    const QByteArray written = readAll(path);
    // The JSON is compact, on a single line.
    QVERIFY(!written.contains('\n'));
    QCOMPARE(ScheduledResult::fromJson(QJsonDocument::fromJson(written).object()), result);
}

void ScheduleRepositoryTest::reporterChangesOnlyTheMatchingRun_data()
{
    QTest::addColumn<bool>("sameTask");
    QTest::addColumn<bool>("sameRun");

    QTest::newRow("same task and run") << true << true;
    QTest::newRow("a later run") << true << false;
    QTest::newRow("another task") << false << true;
}

void ScheduleRepositoryTest::reporterChangesOnlyTheMatchingRun()
{
    QFETCH(bool, sameTask);
    QFETCH(bool, sameRun);
    // In place before the startup code and root() run, so that the data folder they use is the
    // temporary one.
    TempXdg xdg;
    CoreStartup::install();
    const QString root = ScheduleRepository::root();
    ScheduledTask other = task("other", now + 600);
    // Gives the second task a run of its own, so the mismatched rows use ids that really exist in
    // the file.
    other.claim(now);
    store(root, {task("first", now - 60), other});
    const ScheduledTask claimed = ScheduleRepository::claimDue(root, now).first();

    // "A later run" pairs the first task with the other's run id, "another task" does the reverse.
    // Neither pair belongs together, so a match on one id alone would show up as a wrong "failed".
    ScheduledRunReport::report(sameTask ? claimed.id : other.id, sameRun ? *claimed.runID : *other.runID,
                               QStringLiteral("failed"));

    const QList<ScheduledTask> stored = ScheduleRepository::load(root);
    QCOMPARE(stored[0].lastState, std::optional<QString>(sameTask && sameRun ? "failed" : "running"));
    QCOMPARE(stored[1].lastState, std::optional<QString>("running"));
    // A report touches the state only; the schedule and the run id stay as the claim left them.
    QCOMPARE(stored[0].nextRun, claimed.nextRun);
    QCOMPARE(stored[0].runID, claimed.runID);
    ScheduledRunReport::install({});
}

void ScheduleRepositoryTest::processesClaimEachTaskOnce()
{
    QTemporaryDir root;
    QList<ScheduledTask> tasks;
    // Task i is due i seconds before now, the first one exactly at now. Hourly and one-time tasks
    // alternate, and after a claim neither kind is due again at now.
    for (int i = 0; i < 20; ++i)
        tasks.append(task(QStringLiteral("task %1").arg(i), now - i, i % 2 ? "once" : "hourly"));
    store(root.path(), tasks);

    std::vector<std::unique_ptr<QProcess>> claimers;
    for (int i = 0; i < 6; ++i) {
        auto process = std::make_unique<QProcess>();
        process->setProgram(QStringLiteral(SCHEDULE_CLAIMER_PATH));
        // Fixed notation passes the full value; the default of six significant digits would round
        // other times.
        process->setArguments({root.path(), QString::number(now, 'f', 3)});
        claimers.push_back(std::move(process));
    }
    // All are started before any output is read, so that they compete for the file.
    for (auto &process : claimers)
        process->start();
    QStringList claimed;
    for (auto &process : claimers) {
        // Each stays, as a worker busy with its runs would, until all have
        // claimed: an ended claimer's runs would be recovered by the next.
        QByteArray output;
        while (!output.endsWith("done\n")) {
            QVERIFY(process->waitForReadyRead(60000));
            output += process->readAllStandardOutput();
        }
        // Removes the five bytes of "done" and its newline, leaving the ids.
        output.chop(5);
        claimed += QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    for (auto &process : claimers) {
        // The end of its standard input is what lets a claimer exit.
        process->closeWriteChannel();
        QVERIFY(process->waitForFinished(60000));
        QCOMPARE(process->exitCode(), 0);
    }

    // Which claimer gets which task is open, so both lists are sorted. Equal lists of 20 ids mean
    // that no task was lost and none was claimed twice.
    claimed.sort();
    QStringList expected;
    for (const ScheduledTask &entry : tasks)
        expected.append(RecordJson::uuidText(entry.id));
    expected.sort();
    QCOMPARE(claimed, expected);
    // No claimer took another's run for orphaned while they were all alive.
    for (const ScheduledTask &stored : ScheduleRepository::load(root.path()))
        QCOMPARE(stored.lastState, std::optional<QString>("running"));
}

// A claimer in a PID namespace of its own (its own /proc too, as a worker in
// a container sharing the data folder): its process id names some other
// process here, so its claim is not judged by process, neither while it runs
// nor once it has ended; the stale delay recovers it. A claimer of this
// namespace that ended is recovered at once.
void ScheduleRepositoryTest::claimIsJudgedByProcessOnlyWhereItsIdMeansIt_data()
{
    QTest::addColumn<QStringList>("prefix");
    QTest::addColumn<bool>("recoveredAtOnce");
    QTest::newRow("this PID namespace") << QStringList() << true;
    // unshare itself stays in the old PID namespace and only its children enter the new one, hence
    // --fork. --mount-proc gives them a /proc that matches, and --kill-child ends the claimer if
    // unshare dies first.
    QTest::newRow("another PID namespace")
        << QStringList{QStringLiteral("/usr/bin/unshare"), QStringLiteral("--pid"), QStringLiteral("--fork"),
                       QStringLiteral("--mount-proc"), QStringLiteral("--kill-child")}
        << false;
}

void ScheduleRepositoryTest::claimIsJudgedByProcessOnlyWhereItsIdMeansIt()
{
    QFETCH(QStringList, prefix);
    QFETCH(bool, recoveredAtOnce);
    if (!prefix.isEmpty()) {
        // Without privilege, a user namespace of our own grants the others.
        const QStringList asUser{QStringLiteral("/usr/bin/unshare"), QStringLiteral("--user"),
                                 QStringLiteral("--map-root-user")};
        // Tries the namespaces on /bin/true, so that a refusal by the system is not mistaken for a
        // failure of the claimer.
        auto works = [](const QStringList &command) {
            QProcess probe;
            probe.start(command.first(), command.mid(1) + QStringList{QStringLiteral("/bin/true")});
            return probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
        };
        if (!works(prefix)) {
            // asUser already begins with the unshare program, so the first element of the prefix
            // is dropped and its options are appended.
            prefix = asUser + prefix.mid(1);
            if (!works(prefix)) {
                // The same namespaces as the user manager's tests need.
                if (qEnvironmentVariable("TAVREL_REQUIRE_USER_MANAGER") == QLatin1String("1"))
                    QFAIL("unshare cannot make a PID namespace here");
                QSKIP("unshare cannot make a PID namespace here");
            }
        }
    }
    QTemporaryDir root;
    // A one-time task is disabled by its claim, so the later calls can recover the run but have
    // nothing to claim.
    store(root.path(), {task("cut", now - 60, QStringLiteral("once"))});

    QProcess claimer;
    const QStringList command =
        prefix + QStringList{QStringLiteral(SCHEDULE_CLAIMER_PATH), root.path(), QString::number(now, 'f', 3)};
    claimer.start(command.first(), command.mid(1));
    QByteArray output;
    // Once "done" arrives the claim is in the file, while the claimer stays alive waiting on its
    // input.
    while (!output.endsWith("done\n")) {
        QVERIFY2(claimer.waitForReadyRead(60000), claimer.readAllStandardError().constData());
        output += claimer.readAllStandardOutput();
    }
    QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState, std::optional<QString>("running"));

    QList<ScheduledTask> orphaned;
    if (!recoveredAtOnce) {
        // Alive over there; here its id is another process's, or none.
        QVERIFY(ScheduleRepository::claimDue(root.path(), now + 1, &orphaned).isEmpty());
        QVERIFY(orphaned.isEmpty());
        QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState, std::optional<QString>("running"));
    }
    claimer.closeWriteChannel();
    QVERIFY(claimer.waitForFinished(60000));
    QCOMPARE(claimer.exitCode(), 0);

    // Two seconds after the claim, far from stale: only the ended process can lead to a recovery
    // here.
    QVERIFY(ScheduleRepository::claimDue(root.path(), now + 2, &orphaned).isEmpty());
    QCOMPARE(orphaned.size(), recoveredAtOnce ? 1 : 0);
    QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState,
             std::optional<QString>(recoveredAtOnce ? "interrupted" : "running"));
    if (recoveredAtOnce)
        return;
    // The claim was made at now, so this is one second past the delay. The run is interrupted by
    // age, and orphaned stays empty.
    QVERIFY(ScheduleRepository::claimDue(root.path(), now + ScheduleRepository::staleAfter + 1, &orphaned).isEmpty());
    QVERIFY(orphaned.isEmpty());
    QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState, std::optional<QString>("interrupted"));
}

// Read here as the kernel gives them, not through the code under test.
void ScheduleRepositoryTest::claimRecordsWhereItWasMade()
{
    QTemporaryDir root;
    store(root.path(), {task("due", now - 60)});
    QVERIFY(!ScheduleRepository::claimDue(root.path(), now).isEmpty());
    const QJsonObject written =
        QJsonDocument::fromJson(readAll(ScheduleRepository::tasksPath(root.path()))).array().at(0).toObject();
    // The claim was made in this very process, so its own id must be recorded.
    QCOMPARE(written.value(QStringLiteral("workerProcess")).toDouble(), double(::getpid()));
    // systemd's file, or D-Bus's where a container has none.
    QByteArray machine = readAll(QStringLiteral("/etc/machine-id")).trimmed();
    if (machine.isEmpty())
        machine = readAll(QStringLiteral("/var/lib/dbus/machine-id")).trimmed();
    QCOMPARE(written.value(QStringLiteral("workerMachine")).toString(), QString::fromLatin1(machine));
    QCOMPARE(written.value(QStringLiteral("workerBoot")).toString(),
             QString::fromLatin1(readAll(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed()));
    struct stat ns {};
    QCOMPARE(::stat("/proc/self/ns/pid", &ns), 0);
    // The inode number behind this link identifies the PID namespace.
    QCOMPARE(written.value(QStringLiteral("workerPIDNamespace")).toDouble(), double(ns.st_ino));
}

// A claim whose process is gone: recovered at once where its process id
// means it (or where the claim does not say, as earlier builds wrote),
// otherwise left to the stale delay.
void ScheduleRepositoryTest::claimOfAGoneProcessIsJudgedByWhereItWasMade_data()
{
    const ProcessIdentity::Place &here = ProcessIdentity::here();
    // The machine id may be missing in a container; the boot id and the
    // namespace are the kernel's.
    QVERIFY(here.boot && here.pidNamespace);
    const QString otherMachine = QStringLiteral("0123456789abcdef0123456789abcdef");
    const QString otherBoot = QStringLiteral("01234567-89ab-cdef-0123-456789abcdef");
    const double ours = double(*here.pidNamespace);
    QTest::addColumn<ClaimPlace>("place");
    QTest::addColumn<bool>("recovered");
    // Everything matches, so the process id can be looked up here and is found to be gone.
    QTest::newRow("this machine, boot and namespace") << ClaimPlace(here.machine, here.boot, ours) << true;
    QTest::newRow("not said (an earlier build)") << ClaimPlace() << true;
    QTest::newRow("another PID namespace") << ClaimPlace(here.machine, here.boot, ours + 1) << false;
    QTest::newRow("another boot") << ClaimPlace(here.machine, otherBoot, ours) << false;
    QTest::newRow("another machine") << ClaimPlace(otherMachine, here.boot, ours) << false;
    // A place given only in part is not treated like one left out entirely: the run waits for the
    // delay.
    QTest::newRow("namespace not said") << ClaimPlace(here.machine, here.boot, std::nullopt) << false;
    // 4294967296 is 2^32, so a cut to 32 bits would give our own namespace number again and
    // recover the run at once.
    QTest::newRow("namespace out of range") << ClaimPlace(here.machine, here.boot, 4294967296.0 + ours) << false;
    QTest::newRow("namespace 1e300") << ClaimPlace(here.machine, here.boot, 1e300) << false;
    // The first PID namespace of a Linux system has a fixed inode number, so the number alone
    // cannot tell two machines or two boots apart.
    QTest::newRow("only the namespace said") << ClaimPlace(std::nullopt, std::nullopt, ours) << false;
}

void ScheduleRepositoryTest::claimOfAGoneProcessIsJudgedByWhereItWasMade()
{
    QFETCH(ClaimPlace, place);
    QFETCH(bool, recovered);
    QTemporaryDir root;
    ScheduledTask running = task("running", now + 3600);
    running.lastState = QStringLiteral("running");
    // Recent enough that age plays no part in the first claim below.
    running.lastRun = now - 1;
    running.workerProcess = goneProcess();
    running.workerStarted = 1;
    std::tie(running.workerMachine, running.workerBoot, running.workerPIDNamespace) = place;
    store(root.path(), {running});

    QList<ScheduledTask> orphaned;
    QVERIFY(ScheduleRepository::claimDue(root.path(), now, &orphaned).isEmpty());
    QCOMPARE(orphaned.size(), recovered ? 1 : 0);
    QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState,
             std::optional<QString>(recovered ? "interrupted" : "running"));
    // The claim dates from now - 1, so its age is now one second over the delay, and the rows that
    // were left waiting are recovered too.
    QVERIFY(ScheduleRepository::claimDue(root.path(), now + ScheduleRepository::staleAfter, &orphaned).isEmpty());
    QCOMPARE(ScheduleRepository::load(root.path()).at(0).lastState, std::optional<QString>("interrupted"));
}

void ScheduleRepositoryTest::updateThatChangesNothingWritesNothing()
{
    QTemporaryDir base;
    const QString root = base.path() + QStringLiteral("/Zefra");
    store(root, {task("A", now + 3600), task("B", now + 7200)});
    const QString path = ScheduleRepository::tasksPath(root);
    // A file replaced by a rename gets a new inode, one rewritten in place a new modification
    // time; the pair catches both. The seconds are multiplied in 64 bits so that nanoseconds fit.
    auto identity = [&path] {
        struct stat info {};
        ::stat(QFile::encodeName(path).constData(), &info);
        return QPair<qint64, qint64>(qint64(info.st_ino), qint64(info.st_mtim.tv_nsec) + info.st_mtim.tv_sec * 1000000000LL);
    };
    const auto written = identity();
    const QByteArray bytes = readAll(path);

    // Every start and every pass claims and recovers: with nothing due nor
    // stale, the file stays as it is.
    QVERIFY(ScheduleRepository::claimDue(root, now).isEmpty());
    ScheduleRepository::update(root, [](QList<ScheduledTask> &) {});
    QCOMPARE(identity(), written);
    QCOMPARE(readAll(path), bytes);

    ScheduleRepository::update(root, [](QList<ScheduledTask> &tasks) { tasks.removeFirst(); });
    // Counterpart to the checks above: a real change does alter the pair, so their equality means
    // that nothing was written.
    QVERIFY(identity() != written);
    QCOMPARE(names(ScheduleRepository::load(root)), QStringList{"B"});
}

// No display is needed, but QProcess wants the application object that this main creates.
QTEST_GUILESS_MAIN(ScheduleRepositoryTest)

#include "ScheduleRepositoryTest.moc"
