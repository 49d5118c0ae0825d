/*
 * Runs the usage journal against real files in a temporary tree, with worker threads, a second
 * writer and child processes. The usual path is to make a journal on a file, append or merge
 * events, flush, and compare events() with what the file then holds. Static hooks hold the
 * worker's read, merge or week count on a semaphore, so a change can be made at exactly that
 * point; the semaphore must be released before anything waits for that work. The same executable
 * doubles as the child process: main() looks at environment variables before it runs the tests.
 */
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/OnDeviceModel.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/usage/UsageDashboard.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/UsageJournalWriter.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <limits>
#include <sys/stat.h>

namespace {

using Counts = std::optional<qint64>;
using Seconds = std::optional<double>;

// A file that is missing or cannot be opened reads as empty bytes, and eventsIn() then gives an
// empty list, so a test that cares whether the file exists has to ask separately.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when the function returns, so a journal made after the call reads the
// complete bytes.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Keeps the order of the file, which lets the tests check sorting. An element that is not a valid
// event throws from fromJson, so a damaged file fails the test instead of giving a shorter list.
QList<UsageEvent> eventsIn(const QString &path)
{
    QList<UsageEvent> events;
    for (const QJsonValue item : QJsonDocument::fromJson(readAll(path)).array())
        events.append(UsageEvent::fromJson(item.toObject()));
    return events;
}

// 10 tokens in and 20 out make the 30 that the snapshot test expects. A fresh UUID per call means
// that two calls with the same date and model are still two events to a merge.
UsageEvent call(double date, const QString &model = QStringLiteral("gpt-5"))
{
    return UsageEvent(QStringLiteral("gpt"), model, 10, 20, std::nullopt, 1.5, true, QUuid::createUuid(), date);
}

// `count` calls, `step` seconds apart from `first` on.
QList<UsageEvent> callsFrom(double first, int count, double step)
{
    // With a positive step the list is in date order: callsFrom(700000000, 6, 100) ends at
    // 700000500.
    QList<UsageEvent> calls;
    calls.reserve(count);
    for (int i = 0; i < count; ++i)
        calls.append(call(first + i * step));
    return calls;
}

// Writes the events in the order given, sorted or not, so a test can prepare a file whose dates
// are out of order.
QByteArray encoded(const QList<UsageEvent> &events)
{
    QJsonArray array;
    for (const UsageEvent &event : events)
        array.append(event.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The mask drops the file type and keeps the permission bits. A missing file gives 0, which
// matches none of the modes the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Replacing a file by a new one changes its inode even if the bytes are the same, so the tests
// take an unchanged number as the sign that nothing was written.
ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// The helper mode: appends `count` events tagged with the helper's name.
int appendMany(const QString &file, int count, const QString &tag)
{
    // The events stay in `journal` when a write fails, which is what makes the later attempts
    // possible.
    UsageJournal journal(file);
    for (int i = 0; i < count; ++i)
        journal.append(UsageEvent(QStringLiteral("gpt"), tag, i, i, std::nullopt, 0.1));
    journal.flush();
    // Every lock has a deadline of 2 s: the other helper can hold the lock
    // longer where syncing a file to disk stalls (a loaded machine), and
    // this write then fails, as it must. The events it kept are written by
    // a journal opened again on the file, as the next start would.
    for (int attempt = 0; journal.error() && attempt < 3; ++attempt) {
        std::fprintf(stderr, "journal helper %s: %s; written again\n", qPrintable(tag), qPrintable(*journal.error()));
        UsageJournal again(file);
        // A merge goes by id, so events that had already reached the file before the failure are
        // not doubled.
        again.merge(journal.events().toList());
        again.flush();
        if (!again.error())
            return 0;
    }
    // Nothing is written through `journal` again, so its error still stands after three failed
    // attempts and gives 1. An attempt that succeeded has already returned 0.
    return journal.error() ? 1 : 0;
}

// The quit helper mode: the process's own journal takes `count` events from
// the event loop, then the application quits at once.
int appendThenQuit(int count)
{
    // A slow disk under the widgets' file: the quit must wait for it.
    if (const int slowMs = qEnvironmentVariableIntValue("TAVREL_JOURNAL_QUIT_SLOW_WIDGETS"); slowMs > 0)
        ZefraWidgets::setWriteGateForTesting([slowMs] { QThread::msleep(slowMs); });
    // quit() has no effect before the event loop runs, so the appends and the quit are put into
    // the loop's first turn.
    QTimer::singleShot(0, QCoreApplication::instance(), [count] {
        for (int i = 0; i < count; ++i)
            UsageJournal::shared().append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("quit"), i, i, 0, 0.1));
        QCoreApplication::quit();
    });
    // No flush is called: the events reach the file through what the journal itself does at quit,
    // which is what the parent test looks at.
    return QCoreApplication::exec();
}

// Appends `event` (by default a call dated now) and tells whether every
// event the journal held before is still stored where it was: nothing was
// copied, whoever holds the list.
bool appendCopiesNoEvent(UsageJournal &journal, const UsageEvent &event = call(RecordDate::now()))
{
    // This is a copy, not a reference: while it lives the journal's list is shared, so an append
    // that had to detach would move the events and be noticed. It also keeps the old storage
    // alive, so the addresses taken below stay valid and cannot be reused for other events.
    const auto before = journal.events();
    QList<const UsageEvent *> places;
    places.reserve(before.size());
    for (const UsageEvent &held : before)
        places.append(&held);
    journal.append(event);
    // The new event is expected last straight after the call. No turn of the event loop passes in
    // between, so these checks see the append alone and not the outcome of a write.
    if (journal.events().size() != before.size() + 1 || !(journal.events().last() == event))
        return false;
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (&journal.events().at(i) != places.at(i))
            return false;
    }
    return true;
}

// qWaitFor turns the event loop while it polls, so the result of the read can be handed to the
// journal on this thread. The limit is 20 seconds.
void waitLoaded(UsageJournal &journal)
{
    QVERIFY(QTest::qWaitFor([&] { return journal.isLoaded(); }, 20000));
}

// Holds the read of the journals made while it lives until release().
class LoadGate {
public:
    LoadGate()
    {
        // The hook holds its own share of the semaphore, so a worker still waiting in it does not
        // depend on this object being alive. The gate must exist before the journal whose read it
        // is to hold.
        UsageJournal::setLoadGateForTesting([semaphore = m_semaphore] { semaphore->acquire(); });
    }
    // The hook is removed before the permits are given: journals made later are not held, and a
    // read already waiting goes on.
    ~LoadGate()
    {
        UsageJournal::setLoadGateForTesting({});
        release();
    }
    // A read takes one permit, so 1000 let the waiting read and later ones through. Calling it a
    // second time, as the destructor does, just adds permits.
    void release() { m_semaphore->release(1000); }

private:
    std::shared_ptr<QSemaphore> m_semaphore = std::make_shared<QSemaphore>(0);
};

} // namespace

// The slots share no state beyond the two members, which init() makes anew and cleanup() drops.
// Tests on journalFile() have a journal of their own; those on the shared journal or the default
// file work in the data folder of the same temporary tree.
class UsageJournalTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void sanitisesAppendedEvents_data();
    void sanitisesAppendedEvents();
    void localModelEvent();
    void twoProcessesKeepEveryEvent();
    void lockHeldElsewhereFailsInTime();
    void damagedJournalIsMovedAside_data();
    void damagedJournalIsMovedAside();
    void unreadableJournalIsNeverReplaced_data();
    void unreadableJournalIsNeverReplaced();
    void mergeOfKnownSortedEventsWritesNothing();
    void mergeRewritesAnUnsortedFile();
    void readKnowsItsEnginesUntilAChange();
    void mergeKeepsTheLocalVersion();
    void receivedEventsLandBeforeTheJournalGoes_data();
    void receivedEventsLandBeforeTheJournalGoes();
    void defaultJournalPublishesTheSnapshot();
    void anotherProcessesEventsJoinTheNextWrite();
    void quickAppendsAreAllWritten();
    void changesDuringAWriteKeepTheOtherWritersEvents_data();
    void changesDuringAWriteKeepTheOtherWritersEvents();
    void lastChangeIsWrittenAtQuit();
    void widgetsFileStartedAtQuitIsComplete();
    void lastChangeIsWrittenWhenTheJournalGoes();
    void nothingIsWrittenAfterTheReset();
    void changesDuringTheReadJoinTheFile_data();
    void changesDuringTheReadJoinTheFile();
    void resetDuringTheReadKeepsWhatWasAppended();
    void addedEventsAreToldSinceARevision();
    void writeEndedComesOnceTheChangeIsWritten();
    void widgetWeekIsCountedFromTheChanges();
    void appendAfterAChangeCopiesNoEvent_data();
    void appendAfterAChangeCopiesNoEvent();
    void weekIsCountedOnAWorker();
    void appendDuringTheWeekCountCopiesNoEvent_data();
    void appendDuringTheWeekCountCopiesNoEvent();
    void listReplacedDuringAWriteIsUnitedOnTheWorker();
    void appendDuringAMergeCopiesNoEvent_data();
    void appendDuringAMergeCopiesNoEvent();
    void appendDuringTheWriteAfterAMergeCopiesNoEvent();
    void appendLeavesTheEventsAReaderHolds_data();
    void appendLeavesTheEventsAReaderHolds();

private:
    // Gives the child's exit code, or -1 if it did not start, crashed or was still running after
    // 110 seconds.
    int runHelper(const QList<QPair<QString, QString>> &variables);
    // Lies outside the data folder, so a journal made on it is not the default one and does not
    // feed the widgets. Valid only between init() and cleanup(), as it reads m_xdg.
    QString journalFile() const { return m_xdg->root() + QStringLiteral("/journal/usage.json"); }

    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<RecordingWidgetTimelines> m_timelines;
};

int UsageJournalTest::runHelper(const QList<QPair<QString, QString>> &variables)
{
    QProcess helper;
    // The child inherits this process's environment, and with it the temporary tree: the quit
    // tests look for the child's default journal in m_xdg's data folder.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    // The widget reload signal must not reach the desktop's own bus.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + m_xdg->root() + QStringLiteral("/no-bus"));
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::ForwardedChannels);
    // No arguments are passed. The variables inserted above are what makes main() take a helper
    // mode instead of running the tests again.
    helper.start(QCoreApplication::applicationFilePath(), {});
    if (!helper.waitForFinished(110000) || helper.exitStatus() != QProcess::NormalExit)
        return -1;
    return helper.exitCode();
}

void UsageJournalTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    m_timelines = std::make_shared<RecordingWidgetTimelines>();
    // The recorder stands in for the desktop's widget reloads, and the test keeps a share of it to
    // read the count.
    WidgetTimelines::setCurrent(m_timelines);
    ZefraWidgets::resetForTesting();
}

void UsageJournalTest::cleanup()
{
    ZefraWidgets::resetForTesting();
    ZefraWidgets::setClockForTesting({});
    ZefraWidgets::setDelayForTesting({});
    // The tests that set the week count gate release its semaphore but leave the hook in place, so
    // it is removed here. The merge and load gates are removed by their own guards.
    UsageJournal::setWeekCountGateForTesting({});
    WidgetTimelines::setCurrent(nullptr);
    // A journal that goes away still writes its last change, so the shared one is dropped while
    // the temporary tree exists. The tree is removed last.
    UsageJournal::resetSharedForTesting();
    m_xdg.reset();
}

void UsageJournalTest::sanitisesAppendedEvents_data()
{
    QTest::addColumn<Counts>("input");
    QTest::addColumn<Seconds>("seconds");
    QTest::addColumn<Counts>("storedInput");
    QTest::addColumn<Seconds>("storedSeconds");
    const double inf = std::numeric_limits<double>::infinity();

    // A negative count becomes unknown, but a negative duration becomes 0: -5 and -2.5 are stored
    // as nothing and 0.
    QTest::newRow("negative count and duration") << Counts(-5) << Seconds(-2.5) << Counts() << Seconds(0);
    QTest::newRow("zero kept") << Counts(0) << Seconds(0) << Counts(0) << Seconds(0);
    // JSON has no number for NaN or the infinities, so such a duration is dropped while the count
    // of 7 beside it stays.
    QTest::newRow("not a number") << Counts(7) << Seconds(std::nan("")) << Counts(7) << Seconds();
    QTest::newRow("infinite") << Counts(7) << Seconds(inf) << Counts(7) << Seconds();
    // Minus infinity must be treated as not finite before it is treated as negative, or it would
    // be stored as 0.
    QTest::newRow("minus infinity") << Counts(7) << Seconds(-inf) << Counts(7) << Seconds();
}

void UsageJournalTest::sanitisesAppendedEvents()
{
    QFETCH(Counts, input);
    QFETCH(Seconds, seconds);
    QFETCH(Counts, storedInput);
    QFETCH(Seconds, storedSeconds);
    UsageJournal journal(journalFile());
    // The -1 is the cached count, which must come back as unknown in every row.
    journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), input, 10, -1, seconds));
    journal.flush();
    QVERIFY(!journal.error());
    const QList<UsageEvent> stored = eventsIn(journalFile());
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().input, storedInput);
    QCOMPARE(stored.first().output, Counts(10));
    QCOMPARE(stored.first().cached, Counts());
    QCOMPARE(stored.first().seconds, storedSeconds);
    // The journal holds the cleaned event in memory too, not just in the file.
    QCOMPARE(stored, journal.events().toList());
    QCOMPARE(modeOf(journalFile()), mode_t(0600));
    // The lock file stays beside the journal after the write and is private to the user as well.
    QCOMPARE(modeOf(journalFile() + ".lock"), mode_t(0600));
}

void UsageJournalTest::localModelEvent()
{
    UsageJournal journal(journalFile());
    const double started = RecordDate::now() - 2;
    // OnDeviceUsage takes input, cached, output, while UsageEvent takes input, output, cached. The
    // three different numbers would show a swap. The start lies 2 seconds back, so the measured
    // duration is at least 2.
    journal.localModel(OnDeviceUsage{120, 30, 45}, started);
    journal.flush();
    // value(0) gives a default event for an empty list, so a missing event shows as a failed
    // comparison rather than an access out of range.
    const UsageEvent event = eventsIn(journalFile()).value(0);
    QCOMPARE(event.engine, QStringLiteral("apple"));
    QCOMPARE(event.model, QStringLiteral("Apple"));
    QCOMPARE(event.input, Counts(120));
    QCOMPARE(event.cached, Counts(30));
    QCOMPARE(event.output, Counts(45));
    QVERIFY(event.seconds && *event.seconds >= 2);
    QVERIFY(event.successful);
}

void UsageJournalTest::twoProcessesKeepEveryEvent()
{
    QList<QProcess *> helpers;
    for (const char *tag : {"first", "second"}) {
        auto *helper = new QProcess(this);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // One variable carries both the file and the tag, split at the line break by main(). The
        // tag becomes the model of the events, which is how they are told apart below.
        environment.insert(QStringLiteral("TAVREL_JOURNAL_HELPER"), journalFile() + QLatin1Char('\n') + tag);
        helper->setProcessEnvironment(environment);
        helper->setProcessChannelMode(QProcess::ForwardedChannels);
        // Both children are started before either is waited for, so that they write to the same
        // file at the same time.
        helper->start(QCoreApplication::applicationFilePath(), {});
        helpers.append(helper);
    }
    for (QProcess *helper : helpers) {
        QVERIFY(helper->waitForFinished(110000));
        QCOMPARE(helper->exitCode(), 0);
        delete helper;
    }
    const QList<UsageEvent> stored = eventsIn(journalFile());
    QSet<QUuid> ids;
    QMap<QString, int> perHelper;
    for (const UsageEvent &event : stored) {
        ids.insert(event.id);
        ++perHelper[event.model];
    }
    // Two helpers with 200 events: 400 distinct ids show that none was lost, and 400 events in the
    // file that none is there twice.
    QCOMPARE(ids.size(), 400);
    QCOMPARE(stored.size(), 400);
    QCOMPARE(perHelper.value("first"), 200);
    QCOMPARE(perHelper.value("second"), 200);
    // Both processes added to the file by turns, so the order by date has to be kept by the writes
    // themselves.
    QVERIFY(std::is_sorted(stored.begin(), stored.end(),
                           [](const UsageEvent &a, const UsageEvent &b) { return a.date < b.date; }));
}

void UsageJournalTest::lockHeldElsewhereFailsInTime()
{
    UsageJournal journal(journalFile());
    const UsageEvent first = call(700000000);
    {
        QDir().mkpath(QFileInfo(journalFile()).absolutePath());
        // The lock is on the path the journal locks for its own writes, and it holds the journal
        // off although both are in one process.
        const FileLock other(journalFile() + ".lock");
        QVERIFY(other.held());
        journal.append(first);
        // flush() has to come back once the lock's deadline has passed, although the lock is still
        // held.
        journal.flush();
        QCOMPARE(journal.error(),
                 std::optional<QString>(QStringLiteral("Les statistiques n’ont pas pu être enregistrées.")));
        QVERIFY(!QFile::exists(journalFile()));
        // A failed write loses nothing in memory: the event stays in the list for the next write.
        QCOMPARE(journal.events().toList(), QList<UsageEvent>{first});
    }
    const UsageEvent second = call(700000001);
    // The lock went with the block above. This append starts a write that carries the event left
    // over from the failure too, and its success clears the error.
    journal.append(second);
    journal.flush();
    QVERIFY(!journal.error());
    QCOMPARE(eventsIn(journalFile()), (QList<UsageEvent>{first, second}));
}

void UsageJournalTest::damagedJournalIsMovedAside_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = encoded({call(700000000)});
    // Inserting at size - 1 puts the element before the closing bracket. The text is valid JSON
    // with one good event and one that has nothing but an id, and that one is enough for the whole
    // file to count as damaged.
    QTest::newRow("one bad element") << QByteArray(good).insert(good.size() - 1,
                                                                ",{\"id\":\"6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8\"}");
    QTest::newRow("not JSON") << QByteArray("[{\"id\":");
    // A file of no bytes is damaged, unlike a missing file, which is simply a new journal.
    QTest::newRow("empty") << QByteArray();
    // Valid JSON, but the top level has to be an array.
    QTest::newRow("an object") << QByteArray("{}");
}

void UsageJournalTest::damagedJournalIsMovedAside()
{
    QFETCH(QByteArray, bytes);
    writeAll(journalFile(), bytes);
    UsageJournal journal(journalFile());
    QVERIFY(journal.events().isEmpty());
    const UsageEvent event = call(700000000);
    journal.append(event);
    journal.flush();
    QVERIFY(!journal.error());
    QCOMPARE(eventsIn(journalFile()), QList<UsageEvent>{event});

    // Looks for the damaged file under its new name, which is the old one plus a date and six
    // digits of time. Exactly one is expected, so the append that followed must not move anything
    // aside again.
    const QStringList aside =
        QDir(QFileInfo(journalFile()).absolutePath()).entryList({QStringLiteral("usage.json.unreadable-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^usage\\.json\\.unreadable-\\d{4}-\\d\\d-\\d\\d-\\d{6}$"))
                .match(aside.first())
                .hasMatch());
    const QString asidePath = QFileInfo(journalFile()).absolutePath() + QLatin1Char('/') + aside.first();
    // The bytes are kept as they were, so what was in the damaged file can still be recovered by
    // hand.
    QCOMPARE(readAll(asidePath), bytes);
    // writeAll() sets no mode of its own; the file put aside must be as private as the journal.
    QCOMPARE(modeOf(asidePath), mode_t(0600));
}

void UsageJournalTest::unreadableJournalIsNeverReplaced_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::newRow("FIFO") << true;
    QTest::newRow("folder") << false;
}

void UsageJournalTest::unreadableJournalIsNeverReplaced()
{
    QFETCH(bool, fifo);
    QDir().mkpath(QFileInfo(journalFile()).absolutePath());
    const QByteArray path = QFile::encodeName(journalFile());
    // Opening a FIFO for reading in the plain way waits until a writer comes, so it is part of the
    // test that flush() returns at all. A folder exists at the path but cannot be read as a file.
    QCOMPARE(fifo ? ::mkfifo(path.constData(), 0600) : ::mkdir(path.constData(), 0700), 0);
    UsageJournal journal(journalFile());
    const UsageEvent event = call(700000000);
    journal.append(event);
    journal.flush();
    // Unlike damaged contents, something that cannot be read is not moved aside: the write fails
    // and says so, and the event stays in memory.
    QVERIFY(journal.error());
    QCOMPARE(journal.events().toList(), QList<UsageEvent>{event});
    QCOMPARE(QFileInfo(journalFile()).isDir(), !fifo);
    // Neither the FIFO nor the folder may have given way to a regular file.
    QCOMPARE(QFileInfo(journalFile()).isFile(), false);
}

void UsageJournalTest::mergeOfKnownSortedEventsWritesNothing()
{
    const QList<UsageEvent> events{call(700000000), call(700000100)};
    writeAll(journalFile(), encoded(events));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    QCOMPARE(journal.events().toList(), events);
    QSignalSpy posted(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
    const ino_t before = inodeOf(journalFile());
    // Given in reverse, so the test shows that known ids are recognised whatever their order and
    // that the list keeps its own.
    journal.merge({events.last(), events.first()});
    journal.flush();
    QCOMPARE(inodeOf(journalFile()), before);
    QCOMPARE(journal.events().toList(), events);

    // A new event is written in date order, and still nothing is posted.
    const UsageEvent between = call(700000050);
    journal.merge({between});
    journal.flush();
    QCOMPARE(eventsIn(journalFile()), (QList<UsageEvent>{events.first(), between, events.last()}));
    // A merge brings events from elsewhere and stays silent, whether it wrote nothing or something
    // new.
    QCOMPARE(posted.count(), 0);
    journal.append(call(700000200));
    // Counted straight after the call, without a flush: the notice comes from append() itself and
    // does not wait for the write.
    QCOMPARE(posted.count(), 1);
}

void UsageJournalTest::mergeRewritesAnUnsortedFile()
{
    const QList<UsageEvent> events{call(700000100), call(700000000)};
    writeAll(journalFile(), encoded(events));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    QCOMPARE(journal.events().toList(), events); // file order, as read
    // The ids are all known, yet the list changes because a merge puts it in date order. That
    // change alone is a reason to write, in contrast to the sorted list of the test before.
    journal.merge(events);
    journal.flush();
    QCOMPARE(eventsIn(journalFile()), (QList<UsageEvent>{events.last(), events.first()}));
}

void UsageJournalTest::readKnowsItsEnginesUntilAChange()
{
    // The read tells every engine its events name (their events sharing the
    // name's text) while they stay the first events: appends keep that, a
    // merge that changes the list does not.
    QList<UsageEvent> events = callsFrom(700000000, 6, 100);
    // The engines in order are gpt, claude, gpt, codex, claude, gpt, so the names below are listed
    // by first appearance.
    for (const int i : {1, 4})
        events[i].engine = QStringLiteral("claude");
    events[3].engine = QStringLiteral("codex");
    writeAll(journalFile(), encoded(events));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    QCOMPARE(journal.events().toList(), events);
    QCOMPARE(journal.knownEngines().count, 6);
    QCOMPARE(journal.knownEngines().names, (QStringList{"gpt", "claude", "codex"}));
    // Equal data pointers mean that the two strings share one buffer, not just that they spell the
    // same name.
    QCOMPARE(journal.events().at(4).engine.constData(), journal.events().at(1).engine.constData());
    QCOMPARE(journal.events().at(5).engine.constData(), journal.events().at(0).engine.constData());
    journal.append(call(700000900));
    // The count is the number of leading events the names cover. The appended event is the seventh
    // and lies outside it, so it stays at 6.
    QCOMPARE(journal.knownEngines().count, 6);
    // Dated between the first and the second event, it lands inside the first six. The names would
    // no longer describe the events they were read from, so they are given up.
    journal.merge({call(700000050)});
    QCOMPARE(journal.events().size(), 8);
    QCOMPARE(journal.knownEngines().count, 0);
    journal.flush();

    // A file naming too many engines to keep them all tells none.
    QList<UsageEvent> many = callsFrom(700000000, 70, 100);
    // 70 different names are more than the read keeps. The count is then 0, which tells a reader
    // to look through the events itself.
    for (qsizetype i = 0; i < many.size(); ++i)
        many[i].engine = QStringLiteral("engine%1").arg(i);
    const QString other = m_xdg->root() + QStringLiteral("/other/usage.json");
    QDir().mkpath(QFileInfo(other).absolutePath());
    writeAll(other, encoded(many));
    UsageJournal crowded(other);
    waitLoaded(crowded);
    QCOMPARE(crowded.events().toList(), many);
    QCOMPARE(crowded.knownEngines().count, 0);
}

void UsageJournalTest::mergeKeepsTheLocalVersion()
{
    const UsageEvent local = call(700000000, QStringLiteral("local"));
    UsageJournal journal(journalFile());
    journal.append(local);
    journal.flush();
    UsageEvent other = local;
    // Same id, other contents. The id decides that the event is known, so the held version stays
    // and no write follows.
    other.model = QStringLiteral("other");
    const ino_t before = inodeOf(journalFile());
    journal.merge({other});
    journal.flush();
    QCOMPARE(inodeOf(journalFile()), before);
    QCOMPARE(eventsIn(journalFile()), QList<UsageEvent>{local});
}

void UsageJournalTest::receivedEventsLandBeforeTheJournalGoes_data()
{
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("flushed") << false;
    QTest::newRow("destroyed") << true;
}

void UsageJournalTest::receivedEventsLandBeforeTheJournalGoes()
{
    QFETCH(bool, destroyed);
    const QList<UsageEvent> local{call(700000000), call(700000200)};
    writeAll(journalFile(), encoded(local));
    auto journal = std::make_unique<UsageJournal>(journalFile());
    waitLoaded(*journal);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<QSemaphore>(0);
    // The hook runs on the worker: it reports that the merge has begun and then holds it. The
    // lambda shares both objects, so they last as long as the hook does.
    UsageJournal::setMergeGateForTesting([entered, gate] {
        *entered = true;
        gate->acquire();
    });
    // Declared after the journal, this guard runs before the journal is destroyed. If a check
    // fails early, the worker is let go first, and the journal's destructor does not wait for a
    // merge that is still held.
    const auto ungate = qScopeGuard([gate] {
        UsageJournal::setMergeGateForTesting({});
        gate->release(1000);
    });
    const UsageEvent received = call(700000100);
    // The same event twice in one delivery must end up in the list once.
    journal->mergeOnWorker([received] { return QList<UsageEvent>{received, received}; });
    QTRY_VERIFY_WITH_TIMEOUT(*entered, 20000);
    QVERIFY(journal->isMerging());
    // A merge under way counts as writing, although the file has not been touched yet: callers
    // that wait for isWriting() to end also wait for the merge.
    QVERIFY(journal->isWriting());
    // The list stays as it was until the merge lands on this thread.
    QCOMPARE(journal->events().toList(), local);
    gate->release(1000);
    // Landed only in a turn of this thread, which has not come yet.
    QVERIFY(journal->isMerging());
    const QList<UsageEvent> expected{local.first(), received, local.last()};
    if (destroyed) {
        // The destructor must land the finished merge and write it, though no turn of the event
        // loop will come for it.
        journal.reset();
    } else {
        // Lands the merge and waits for the write that follows it, without a turn of the event
        // loop from the test.
        journal->flush();
        QVERIFY(!journal->isMerging());
        QVERIFY(!journal->isWriting());
        QCOMPARE(journal->events().toList(), expected);
    }
    QCOMPARE(eventsIn(journalFile()), expected);
}

void UsageJournalTest::defaultJournalPublishesTheSnapshot()
{
    // Only the default journal feeds the widgets.
    UsageJournal elsewhere(journalFile());
    elsewhere.append(call(RecordDate::now()));
    elsewhere.flush();
    // The journal is flushed first and the widgets second, because the end of a journal write is
    // what starts the widgets' own.
    ZefraWidgets::flush();
    QVERIFY(!QFile::exists(*ZefraWidgetSnapshot::file()));
    QCOMPARE(m_timelines->reloads, 0);

    UsageJournal &journal = UsageJournal::shared();
    QCOMPARE(journal.file(), m_xdg->dataFolder() + "/usage.json");
    // The read ends before the append, so the snapshot below comes from a journal that knows its
    // file.
    waitLoaded(journal);
    journal.append(call(RecordDate::now()));
    journal.flush();
    ZefraWidgets::flush();
    const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
    QVERIFY(snapshot);
    QCOMPARE(snapshot->days.size(), 7);
    // The last of the seven days is today. It counts the shared journal's call and not the one
    // made in `elsewhere`.
    QCOMPARE(snapshot->days.last().calls, 1);
    // 10 tokens in and 20 out.
    QCOMPARE(snapshot->days.last().tokens, Counts(30));
    QCOMPARE(m_timelines->reloads, 1);
    QCOMPARE(modeOf(*ZefraWidgetSnapshot::file()), mode_t(0600));
    QCOMPARE(modeOf(*ZefraWidgetSnapshot::folder()), mode_t(0700));
}

void UsageJournalTest::anotherProcessesEventsJoinTheNextWrite()
{
    UsageJournal journal(journalFile());
    // Dated a minute back, and `later` a minute ahead, so the helper's events, made in between,
    // fall between the two and the order can be checked from both ends.
    const UsageEvent mine = call(RecordDate::now() - 60, QStringLiteral("mine"));
    journal.append(mine);
    journal.flush();
    // Our own last write is not read back; a file another process replaced
    // since must be.
    QCOMPARE(runHelper({{QStringLiteral("TAVREL_JOURNAL_HELPER"), journalFile() + QStringLiteral("\nother")}}), 0);
    // The file has changed, but this journal learns of it with its next write.
    QCOMPARE(journal.events().toList(), QList<UsageEvent>{mine});
    QSignalSpy changed(&journal, &UsageJournal::eventsChanged);
    const UsageEvent later = call(RecordDate::now() + 60, QStringLiteral("later"));
    journal.append(later);
    journal.flush();
    QVERIFY(!journal.error());
    // 1 of mine, 200 from the helper and 1 later.
    QCOMPARE(journal.events().size(), 202);
    QCOMPARE(journal.events().first(), mine);
    QCOMPARE(journal.events().last(), later);
    QCOMPARE(std::count_if(journal.events().begin(), journal.events().end(),
                           [](const UsageEvent &event) { return event.model == QLatin1String("other"); }),
             200);
    QCOMPARE(eventsIn(journalFile()), journal.events().toList());
    QCOMPARE(changed.count(), 2); // the append, then the other process's events
}

void UsageJournalTest::quickAppendsAreAllWritten()
{
    // Appends in one go, without waiting: the first starts a write, the
    // others arrive while it runs and must follow it to the file.
    writeAll(journalFile(), encoded({call(700000000)}));
    UsageJournal journal(journalFile());
    for (int i = 1; i <= 50; ++i)
        journal.append(call(700000000 + i));
    // No flush: the writes for the appends made meanwhile must start by themselves as the event
    // loop turns. One event was in the file and 50 were added, which makes 51.
    QTRY_COMPARE_WITH_TIMEOUT(eventsIn(journalFile()).size(), 51, 20000);
    QCOMPARE(eventsIn(journalFile()), journal.events().toList());
    QVERIFY(!journal.error());
}

void UsageJournalTest::changesDuringAWriteKeepTheOtherWritersEvents_data()
{
    QTest::addColumn<bool>("merged");
    QTest::newRow("an append") << false;
    QTest::newRow("a merge") << true;
}

void UsageJournalTest::changesDuringAWriteKeepTheOtherWritersEvents()
{
    // The first write finds the other writer's event; the second change is
    // made before that write's outcome comes back.
    QFETCH(bool, merged);
    UsageJournal journal(journalFile());
    const UsageEvent theirs = call(700000000, QStringLiteral("theirs"));
    {
        UsageJournal other(journalFile());
        // The write happens when `other` goes out of scope, so the file is complete before the
        // journal under test changes anything.
        other.append(theirs);
    }
    const UsageEvent first = call(700000100);
    // Dated between the two others, so it must end up in the middle although it is added last.
    const UsageEvent second = call(700000050);
    // Both changes are made without a turn of the event loop in between, so the first write's
    // outcome cannot land before the second change. It then meets a list that has moved on, and
    // neither side's events may be dropped.
    journal.append(first);
    if (merged)
        journal.merge({second});
    else
        journal.append(second);
    journal.flush();
    QVERIFY(!journal.error());
    const QList<UsageEvent> expected{theirs, second, first};
    QCOMPARE(eventsIn(journalFile()), expected);
    QCOMPARE(journal.events().toList(), expected);
    // And the next write, on the list it now holds, adds to that.
    const UsageEvent third = call(700000200);
    journal.append(third);
    journal.flush();
    QCOMPARE(eventsIn(journalFile()), expected + QList<UsageEvent>{third});
}

void UsageJournalTest::lastChangeIsWrittenAtQuit()
{
    QCOMPARE(runHelper({{QStringLiteral("TAVREL_JOURNAL_QUIT_HELPER"), QStringLiteral("30")}}), 0);
    const QString file = m_xdg->dataFolder() + QStringLiteral("/usage.json");
    QCOMPARE(eventsIn(file).size(), 30);
    // Hidden files are listed too, so a temporary file left behind by a write would show up here.
    QCOMPARE(QDir(m_xdg->dataFolder()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("usage.json"), QStringLiteral("usage.json.lock")}));
}

void UsageJournalTest::widgetsFileStartedAtQuitIsComplete()
{
    // The journal's last write at quit is what starts the widgets' first
    // write: the process must not end under it.
    QCOMPARE(runHelper({{QStringLiteral("TAVREL_JOURNAL_QUIT_HELPER"), QStringLiteral("30")},
                        {QStringLiteral("TAVREL_JOURNAL_QUIT_SLOW_WIDGETS"), QStringLiteral("300")}}),
             0);
    QVERIFY(ZefraWidgetSnapshot::load().has_value());
    // The folder holds the finished file and nothing else, no temporary file of an interrupted
    // write.
    QCOMPARE(QDir(*ZefraWidgetSnapshot::folder()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("activity.json")});
}

void UsageJournalTest::lastChangeIsWrittenWhenTheJournalGoes()
{
    const UsageEvent first = call(700000000);
    const UsageEvent second = call(700000001);
    {
        UsageJournal journal(journalFile());
        journal.append(first);
        // Neither a flush nor a turn of the event loop follows, so both events depend on the
        // destructor to reach the file.
        journal.append(second);
    }
    QCOMPARE(eventsIn(journalFile()), (QList<UsageEvent>{first, second}));
}

void UsageJournalTest::nothingIsWrittenAfterTheReset()
{
    const QString file = m_xdg->dataFolder() + QStringLiteral("/usage.json");
    const UsageEvent before = call(RecordDate::now());
    UsageJournal::shared().append(before);
    // The write under way completes before the reset removes the files...
    UsageJournal::stopSharedForReset();
    // Read without waiting: stopSharedForReset() returns once the write has ended.
    QCOMPARE(eventsIn(file), QList<UsageEvent>{before});
    QVERIFY(QFile::remove(file));
    // ...and nothing brings them back afterwards.
    UsageJournal::shared().append(call(RecordDate::now()));
    // The shared journal can still be called after the reset, and the flush returns, but no write
    // comes of it.
    UsageJournal::shared().flush();
    QVERIFY(!QFile::exists(file));
}

void UsageJournalTest::changesDuringTheReadJoinTheFile_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("a year in the file") << true;
    QTest::newRow("no file yet") << false;
}

void UsageJournalTest::changesDuringTheReadJoinTheFile()
{
    QFETCH(bool, fileExists);
    QList<UsageEvent> year = callsFrom(700000000, 365, 86400.0);
    if (fileExists)
        writeAll(journalFile(), encoded(year));
    else
        year.clear();
    // Empty when there is no file. The existence check further down keeps that case apart from an
    // empty file.
    const QByteArray before = readAll(journalFile());

    LoadGate gate;
    // Made on this thread while the read is held: it cannot be reading here.
    UsageJournal journal(journalFile());
    QSignalSpy loaded(&journal, &UsageJournal::loaded);
    const UsageEvent appended = call(800000000);
    // Half a day past day 100, so it belongs between the entries at index 100 and 101.
    const UsageEvent received = call(700000000 + 100.5 * 86400);
    journal.append(appended);
    journal.merge({received});
    QVERIFY(!journal.isLoaded());
    // A turn of the event loop would let a write start or land, so the checks that follow show
    // that none does while the read is held.
    QCoreApplication::processEvents();
    // Nothing replaces the year with the two events held, and no snapshot
    // of them reaches the widgets.
    QCOMPARE(readAll(journalFile()), before);
    QCOMPARE(QFile::exists(journalFile()), fileExists);
    // What was appended or merged may or may not be listed before the read ends; the file's events
    // cannot be.
    QVERIFY(journal.events().size() <= 2);

    gate.release();
    QVERIFY(loaded.wait(20000));
    QCOMPARE(loaded.count(), 1);
    QVERIFY(journal.isLoaded());
    QList<UsageEvent> expected = year;
    // In the year, index 101 lies just after day 100. Without a file the list is simply the
    // received event and then the appended one, dated 800000000 and so after the whole year.
    expected.insert(fileExists ? 101 : 0, received);
    expected.append(appended);
    QCOMPARE(journal.events().toList(), expected);
    journal.flush();
    QVERIFY(!journal.error());
    QCOMPARE(eventsIn(journalFile()), expected);
}

void UsageJournalTest::resetDuringTheReadKeepsWhatWasAppended()
{
    // The reset stops the shared journal while its file is still being read:
    // what was appended before still reaches the file, nothing after it.
    const QString file = m_xdg->dataFolder() + QStringLiteral("/usage.json");
    const UsageEvent earlier = call(700000000);
    writeAll(file, encoded({earlier}));
    LoadGate gate;
    const UsageEvent before = call(RecordDate::now());
    // The first call of shared() makes the journal, whose read is held by the gate, so the append
    // comes before the file is known.
    UsageJournal::shared().append(before);
    // Must come before the stop, which waits for the read in order to join the event to the file.
    gate.release();
    UsageJournal::stopSharedForReset();
    QCOMPARE(eventsIn(file), (QList<UsageEvent>{earlier, before}));
    QVERIFY(QFile::remove(file));
    UsageJournal::shared().append(call(RecordDate::now()));
    UsageJournal::shared().flush();
    QVERIFY(!QFile::exists(file));
}

void UsageJournalTest::addedEventsAreToldSinceARevision()
{
    const double now = RecordDate::now();
    const UsageEvent before = call(now - 1000, QStringLiteral("before"));
    writeAll(journalFile(), encoded({before}));
    LoadGate gate;
    UsageJournal journal(journalFile());
    const UsageEvent held = call(now - 900, QStringLiteral("held"));
    // Taken while the read is held. Appends can be told from here, but not past the landing of the
    // file's events.
    const quint64 reading = journal.revision();
    journal.append(held);
    QCOMPARE(journal.addedSince(reading), std::optional(QList{held}));
    // The file's events join those appended during the read: the whole list
    // changed, a reader starts again from events().
    gate.release();
    waitLoaded(journal);
    QCOMPARE(journal.addedSince(reading), std::nullopt);
    QCOMPARE(journal.events().toList(), (QList{before, held}));

    const quint64 start = journal.revision();
    // Nothing added is an empty list, while nullopt means that the changes cannot be told. A
    // reader must keep the two apart.
    QCOMPARE(journal.addedSince(start), std::optional(QList<UsageEvent>()));
    const UsageEvent a = call(now - 10, QStringLiteral("a"));
    journal.append(a);
    // A merge adds the events it brings (an older one too, which moves in
    // date order), not those held already.
    const UsageEvent b = call(now - 500, QStringLiteral("b"));
    const UsageEvent c = call(now - 5, QStringLiteral("c"));
    // Of the four, `a` and `held` are known. The others are told in the order of the merge, not by
    // their place in the list.
    journal.merge({a, b, held, c});
    QCOMPARE(journal.addedSince(start), std::optional(QList{a, b, c}));
    // The revision grows by one per event added, so start + 1 is the point just after `a`.
    QCOMPARE(journal.addedSince(start + 1), std::optional(QList{b, c}));
    QCOMPARE(journal.addedSince(journal.revision()), std::optional(QList<UsageEvent>()));
    // A revision that has not been reached yet has no answer.
    QCOMPARE(journal.addedSince(journal.revision() + 1), std::nullopt);
    const quint64 merged = journal.revision();
    journal.merge({a, b});
    // A merge that brings nothing new leaves the revision alone, so readers have nothing to fetch.
    QCOMPARE(journal.revision(), merged);
    // By offset from now: -1000, -900, -500, -10 and -5 seconds.
    QCOMPARE(journal.events().toList(), (QList{before, held, b, a, c}));

    // A reader far behind is told to read the whole list.
    for (int n = 0; n < 10'000; ++n)
        journal.append(call(now + n));
    // The record of additions is bounded, and 10,000 later events are beyond it.
    QCOMPARE(journal.addedSince(merged), std::nullopt);
    QCOMPARE(journal.addedSince(journal.revision() - 1), std::optional(QList{journal.events().last()}));

    // One merge of many events is told whole to a reader that followed every
    // change before it, also after a few more, until as many came after it.
    QList<UsageEvent> many;
    // 0.01 seconds apart from now - 400 on, the events fall between `b` and `a`, so the merge puts
    // them into the middle of the list and still tells them as additions.
    for (int n = 0; n < 6'000; ++n)
        many.append(call(now - 400 + n * 0.01, QStringLiteral("many")));
    const quint64 beforeMany = journal.revision();
    journal.merge(many);
    QCOMPARE(journal.addedSince(beforeMany), std::optional(many));
    // One revision further back is already out of reach: after so large a merge, the record starts
    // with the merge itself.
    QCOMPARE(journal.addedSince(beforeMany - 1), std::nullopt);
    const UsageEvent after = call(now + 20'000, QStringLiteral("after"));
    journal.append(after);
    QCOMPARE(journal.addedSince(beforeMany), std::optional(many + QList{after}));
    // 4,094 appends, which with `after` make 4,095 since the merge.
    for (int n = 1; n < 4'095; ++n)
        journal.append(call(now + 20'000 + n));
    QCOMPARE(journal.addedSince(beforeMany).value_or(QList<UsageEvent>()).size(), 6'000 + 4'095);
    // The 4,096th addition after the merge drops the merge from the record, so its reader must
    // start again from events().
    journal.append(call(now + 30'000));
    QCOMPARE(journal.addedSince(beforeMany), std::nullopt);
    // Dropping the merge leaves the latest additions in the record, and a reader close behind can
    // go on from them.
    QCOMPARE(journal.addedSince(journal.revision() - 2'000).value_or(QList<UsageEvent>()).size(), 2'000);
    journal.flush();
    QCOMPARE(eventsIn(journalFile()), journal.events().toList());
}

void UsageJournalTest::writeEndedComesOnceTheChangeIsWritten()
{
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    QSignalSpy ended(&journal, &UsageJournal::writeEnded);
    const UsageEvent event = call(RecordDate::now());
    // Empty until a write has ended with nothing more to write. This keeps "not ended yet" apart
    // from "ended with an error", which is false.
    std::optional<bool> writtenAtEnd;
    connect(&journal, &UsageJournal::writeEnded, this, [&] {
        // A write may end while another is due, so the result is taken when isWriting() is over
        // too.
        if (!journal.isWriting())
            writtenAtEnd = !journal.error() && eventsIn(journalFile()).contains(event);
    });
    journal.append(event);
    // True straight after the append, before the event loop has turned.
    QVERIFY(journal.isWriting());
    QVERIFY(ended.wait(20000));
    QCOMPARE(writtenAtEnd, std::optional(true));

    // A write that fails ends too, with the error told.
    writtenAtEnd.reset();
    QVERIFY(QFile::remove(journalFile()));
    // A folder now stands at the journal's path, which makes the next write fail.
    QVERIFY(QDir().mkpath(journalFile()));
    journal.append(call(RecordDate::now()));
    QTRY_VERIFY_WITH_TIMEOUT(writtenAtEnd.has_value(), 20000);
    QCOMPARE(writtenAtEnd, std::optional(false));
    QVERIFY(journal.error().has_value());
}

void UsageJournalTest::widgetWeekIsCountedFromTheChanges()
{
    // The widgets' week equals one counted afresh from every event, but a
    // change that adds events counts only those: the whole list is walked
    // when it changed otherwise or the day did, not when an event dated
    // after the clock comes into the period.
    const UsageCalendar calendar;
    const double tomorrow = *calendar.addingDays(calendar.startOfDay(RecordDate::now()), 1);
    // Five minutes before midnight, so a later step can cross into the next day by moving the
    // clock.
    double now = tomorrow - 300;
    ZefraWidgets::setClockForTesting([&now] { return now; });
    // The function to be delayed is dropped and what is returned does nothing. No timer fires
    // during the test, and the widgets' file is written when ZefraWidgets::flush() asks for it.
    ZefraWidgets::setDelayForTesting([](double, std::function<void()>) { return [] {}; });
    QList<UsageEvent> year;
    // 400 events 4,000 seconds apart reach back over 18 days, so many lie outside the week that is
    // counted.
    for (int i = 0; i < 400; ++i) {
        UsageEvent event = call(now - i * 4000.0, i % 3 ? QStringLiteral("gpt-5") : QStringLiteral("mini"));
        // Every seventh event lacks its input and every fourteenth its output as well, so days
        // with unknown totals are compared too.
        if (i % 7 == 0)
            event.input.reset();
        if (i % 14 == 0)
            event.output.reset();
        event.engine = i % 2 ? QStringLiteral("gpt") : QStringLiteral("claude");
        // The loop goes back in time, so prepending leaves the list in date order.
        year.prepend(event);
    }
    writeAll(UsageJournal::defaultFile(), encoded(year));
    const UsageEvent known = year.at(5);

    // Without a path the journal works on the default file, which is what feeds the widgets.
    UsageJournal journal;
    // Evaluated after the step's change, so it gives the length of the list including what the
    // step added.
    const auto whole = [&journal] { return journal.events().size(); };
    const auto just = [](qsizetype count) { return [count] { return count; }; };
    struct Step {
        const char *name;
        std::function<void()> change;
        std::function<qsizetype()> counted;
    };
    // The steps build on one another: the clock and the list carry over, so their order matters
    // and the final count of 413 covers them together.
    const QList<Step> steps{
        {"load", [&] { waitLoaded(journal); }, whole},
        {"answer", [&] { journal.append(call(now - 10)); }, just(1)},
        // Its write puts it back in date order: the same events.
        {"answer dated the week before", [&] { journal.append(call(now - 9 * 86400.0)); }, just(1)},
        {"merge", [&] { journal.merge({known, call(now - 2 * 86400.0), call(now - 30)}); }, just(2)},
        {"merge of known events", [&] { journal.merge({known}); }, just(0)},
        {"answer past midnight",
         [&] {
             // 200 seconds past midnight the seven days have moved on by one, so the sums kept so
             // far no longer fit and the list is walked again.
             now = tomorrow + 200;
             journal.append(call(now - 1));
         },
         whole},
        {"answer after", [&] { journal.append(call(now - 1, QStringLiteral("mini"))); }, just(1)},
        // Merged from a computer whose clock is ahead: kept aside until the
        // clock passes it, so later answers still count alone.
        {"event dated later", [&] { journal.merge({call(now + 120, QStringLiteral("ahead"))}); }, just(1)},
        {"answer before the clock passes it", [&] { journal.append(call(now - 1)); }, just(1)},
        {"answer once the clock passed it",
         [&] {
             // The event ahead was dated 320 seconds past midnight and the clock now stands at
             // 500. It joins the sums from where it was kept aside, so the answer alone is newly
             // counted.
             now += 300;
             journal.append(call(now - 1));
         },
         just(1)},
        // The answer, then the two events its write finds in the file.
        {"another writer's events joining a write",
         [&] {
             {
                 UsageJournal other(journal.file());
                 other.append(call(now - 50, QStringLiteral("theirs")));
                 other.append(call(now - 3 * 86400.0, QStringLiteral("theirs")));
             }
             journal.append(call(now - 5));
         },
         just(3)},
        {"answer after the join", [&] { journal.append(call(now - 1)); }, just(1)},
    };
    // The counter is a running total, so the steps are measured by difference.
    qint64 counted = journal.weekEventsCountedForTesting();
    for (const Step &step : steps) {
        step.change();
        // The journal first, then the widgets: its write hands over the week that the widgets'
        // file is made from.
        journal.flush();
        ZefraWidgets::flush();
        QVERIFY2(!journal.error(), step.name);
        const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
        QVERIFY2(snapshot, step.name);
        QList<ZefraWidgetDay> recounted;
        // An independent reckoning over the whole list and the same clock, to hold against the
        // sums kept from changes.
        for (const ActivityBucket &day : UsageDashboard::make(journal.events(), 7, QStringLiteral("all"), now).days)
            recounted.append(ZefraWidgetDay(day.date, day.calls, day.tokens()));
        QVERIFY2(snapshot->days == recounted, step.name);
        const qint64 before = std::exchange(counted, journal.weekEventsCountedForTesting());
        QVERIFY2(counted - before == step.counted(),
                 qPrintable(QStringLiteral("%1: %2 counted").arg(QLatin1String(step.name)).arg(counted - before)));
    }
    // 400 from the file and 13 added by the steps. The event merged a second time adds none.
    QCOMPARE(journal.events().size(), 413);
    QCOMPARE(eventsIn(journal.file()), journal.events().toList());
}

void UsageJournalTest::appendAfterAChangeCopiesNoEvent_data()
{
    QTest::addColumn<QString>("change");
    // The row's name is also its parameter: the test below compares these texts to choose what to
    // do.
    for (const char *change : {"load", "load completed by a flush", "load joining what was held meanwhile",
                               "write restoring the order", "write joining another writer's events"})
        QTest::newRow(change) << QString::fromLatin1(change);
}

void UsageJournalTest::appendAfterAChangeCopiesNoEvent()
{
    // Once a read or a write handed the journal a list, the next append
    // leaves its events where they are: copying them would hold this thread
    // for the whole list.
    QFETCH(QString, change);
    const double now = RecordDate::now();
    const QList<UsageEvent> year = callsFrom(now - 300, 300, 1.0);
    writeAll(journalFile(), encoded(year));
    std::optional<LoadGate> gate;
    // The gate must stand before the journal is made, as the read starts with it.
    if (change.startsWith(QLatin1String("load joining")))
        gate.emplace();
    UsageJournal journal(journalFile());
    qsizetype expected = year.size();
    if (gate) {
        // Older than anything in the file, so joining it to what is read changes the order and
        // makes a new list.
        journal.append(call(now - 1000));
        ++expected;
        gate->release();
    }
    // Completes the read on this thread, without a turn of the event loop, which is another way
    // for the list to arrive.
    if (change == QLatin1String("load completed by a flush"))
        journal.flush();
    waitLoaded(journal);
    journal.flush();
    if (change == QLatin1String("write restoring the order")) {
        // Older than the rest but appended at the end, so the write has to sort the list and hand
        // back a new one.
        journal.append(call(now - 2000));
        ++expected;
    } else if (change.startsWith(QLatin1String("write joining"))) {
        {
            UsageJournal other(journalFile());
            other.append(call(now - 10, QStringLiteral("theirs")));
        }
        journal.append(call(now));
        // The answer and the other writer's event, which the write finds in the file.
        expected += 2;
    }
    journal.flush();
    QVERIFY(!journal.error());
    QCOMPARE(journal.events().size(), expected);
    QVERIFY(std::is_sorted(journal.events().begin(), journal.events().end(),
                           [](const UsageEvent &a, const UsageEvent &b) { return a.date < b.date; }));
    QCOMPARE(eventsIn(journalFile()), journal.events().toList());
    // The flush above has landed the list made by the change, so this append is the first one on
    // it.
    QVERIFY(appendCopiesNoEvent(journal));
}

void UsageJournalTest::weekIsCountedOnAWorker()
{
    // Counting the week from a year of events takes milliseconds: it runs
    // on a worker while the journal goes on, what changed meanwhile is
    // counted in when it lands, and a count the list has left behind is
    // dropped and made again.
    const UsageCalendar calendar;
    // Midday leaves twelve hours on either side, so events a few seconds or hours back stay in the
    // same day whenever the test runs.
    const double now = calendar.startOfDay(RecordDate::now()) + 12 * 3600.0;
    ZefraWidgets::setClockForTesting([now] { return now; });
    ZefraWidgets::setDelayForTesting([](double, std::function<void()>) { return [] {}; });
    QList<UsageEvent> year;
    for (int i = 0; i < 300; ++i)
        year.prepend(call(now - 60 - i * 3600.0, i % 2 ? QStringLiteral("gpt-5") : QStringLiteral("mini")));
    writeAll(UsageJournal::defaultFile(), encoded(year));

    const auto held = std::make_shared<QSemaphore>(0);
    const auto entered = std::make_shared<std::atomic<int>>(0);
    const auto onInterfaceThread = std::make_shared<std::atomic<bool>>(false);
    UsageJournal::setWeekCountGateForTesting([=] {
        // Holding this thread would stop the test that has to release the semaphore. The flag is
        // set instead, and the checks fail on it.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            *onInterfaceThread = true;
            return;
        }
        ++*entered;
        held->acquire();
    });
    // Also runs when a check returns early. cleanup() then drops the shared journal, which must
    // not find a worker still held.
    const auto release = qScopeGuard([held] { held->release(1000); });
    UsageJournal &journal = UsageJournal::shared();
    const auto recounted = [&journal, now] {
        QList<ZefraWidgetDay> days;
        for (const ActivityBucket &day : UsageDashboard::make(journal.events(), 7, QStringLiteral("all"), now).days)
            days.append(ZefraWidgetDay(day.date, day.calls, day.tokens()));
        return days;
    };
    QTRY_VERIFY_WITH_TIMEOUT(*entered == 1 || *onInterfaceThread, 20000);
    QVERIFY(!*onInterfaceThread);
    QVERIFY(journal.isLoaded());

    // While it counts: an answer, then an event held already (its write
    // drops the copy, so the list changes otherwise than by additions).
    journal.append(call(now - 10));
    // append() adds the event without looking for its id. The write drops the copy, so the list
    // goes from 302 back to 301, which a count of additions cannot follow.
    journal.append(year.at(3));
    QTRY_VERIFY_WITH_TIMEOUT(!journal.isWriting(), 20000);
    QCOMPARE(journal.events().size(), 301);
    QCOMPARE(eventsIn(journal.file()), journal.events().toList());
    // The first count is still held, and no second one has been started beside it.
    QCOMPARE(*entered, 1);

    held->release(1000);
    // The first count lands on a list it no longer matches, so a second one is made. The permits
    // left over let it pass the gate at once.
    QTRY_VERIFY_WITH_TIMEOUT(
        *entered == 2 && ZefraWidgetSnapshot::load() && ZefraWidgetSnapshot::load()->days == recounted(), 20000);
    // 300 events in the count that was dropped and 301 in the one made again.
    QCOMPARE(journal.weekEventsCountedForTesting(), 300 + 301);

    // Counted from the change alone afterwards.
    journal.append(call(now - 5, QStringLiteral("mini")));
    journal.flush();
    ZefraWidgets::flush();
    QVERIFY(ZefraWidgetSnapshot::load()->days == recounted());
    // Twelve events of the year fall on this day, from 1 minute to 11 hours and 1 minute before
    // midday; the two answers make 14.
    QCOMPARE(ZefraWidgetSnapshot::load()->days.last().calls, 14);
    QCOMPARE(*entered, 2);
    QCOMPARE(journal.weekEventsCountedForTesting(), 300 + 301 + 1);
    QVERIFY(!*onInterfaceThread);
}

void UsageJournalTest::appendDuringTheWeekCountCopiesNoEvent_data()
{
    QTest::addColumn<QString>("start");
    for (const char *start : {"load", "day changed", "duplicate dropped by the write"})
        QTest::newRow(start) << QString::fromLatin1(start);
}

void UsageJournalTest::appendDuringTheWeekCountCopiesNoEvent()
{
    // While the week is counted from a year of events, an answer appended
    // leaves the journal's events where they are: copying them would hold
    // this thread for the whole list.
    QFETCH(QString, start);
    const UsageCalendar calendar;
    const double midday = calendar.startOfDay(RecordDate::now()) + 12 * 3600.0;
    // Shared with the clock hook, so the test can move the day while the journal is running.
    auto now = std::make_shared<double>(midday);
    ZefraWidgets::setClockForTesting([now] { return *now; });
    ZefraWidgets::setDelayForTesting([](double, std::function<void()>) { return [] {}; });
    QList<UsageEvent> year;
    for (int i = 0; i < 3000; ++i)
        year.prepend(call(midday - 60 - i * 3 * 3600.0, i % 3 ? QStringLiteral("gpt-5") : QStringLiteral("mini")));
    writeAll(UsageJournal::defaultFile(), encoded(year));

    const auto held = std::make_shared<QSemaphore>(0);
    const auto entered = std::make_shared<std::atomic<int>>(0);
    // Only the "load" row holds the first count. The others let it pass and hold the one their
    // change causes.
    const auto hold = std::make_shared<std::atomic<bool>>(start == QLatin1String("load"));
    UsageJournal::setWeekCountGateForTesting([=] {
        ++*entered;
        if (*hold)
            held->acquire();
    });
    const auto release = qScopeGuard([held] { held->release(1000); });
    UsageJournal &journal = UsageJournal::shared();
    QTRY_VERIFY_WITH_TIMEOUT(journal.isLoaded() && *entered == 1, 20000);
    if (start != QLatin1String("load")) {
        // Finishes the first count before `hold` is set, so the next entry into the gate belongs
        // to the change made below.
        journal.flush();
        *hold = true;
        if (start == QLatin1String("day changed")) {
            *now += 86400.0;
            journal.append(call(*now - 30));
        } else {
            // The file has this event already. The write drops the copy, and the replaced list has
            // to be counted afresh.
            journal.append(year.at(2500));
        }
        QTRY_VERIFY_WITH_TIMEOUT(*entered == 2, 20000);
    }
    // At this point the worker is inside the count and holds the list. The append must still write
    // behind the events and not detach them.
    QVERIFY(appendCopiesNoEvent(journal, call(*now - 10)));

    *hold = false;
    // `hold` is cleared first, so a further count goes straight through. flush() would otherwise
    // wait for a worker that nobody lets go.
    held->release(1000);
    journal.flush();
    ZefraWidgets::flush();
    QList<ZefraWidgetDay> recounted;
    for (const ActivityBucket &day : UsageDashboard::make(journal.events(), 7, QStringLiteral("all"), *now).days)
        recounted.append(ZefraWidgetDay(day.date, day.calls, day.tokens()));
    QVERIFY(ZefraWidgetSnapshot::load());
    QVERIFY(ZefraWidgetSnapshot::load()->days == recounted);
    QCOMPARE(eventsIn(journal.file()), journal.events().toList());
}

void UsageJournalTest::listReplacedDuringAWriteIsUnitedOnTheWorker()
{
    // The write finds the other writer's event while a merge replaced the
    // list: the two lists (a year each) are united on the journal's worker.
    UsageJournal journal(journalFile());
    // The read must be over before the other writer starts, so its event can be found by a write
    // and not by the read.
    waitLoaded(journal);
    const UsageEvent theirs = call(700000000, QStringLiteral("theirs"));
    {
        UsageJournal other(journalFile());
        other.append(theirs);
    }
    const auto onWorker = std::make_shared<std::atomic<int>>(0);
    const auto onInterfaceThread = std::make_shared<std::atomic<int>>(0);
    UsageJournal::setMergeGateForTesting([=] {
        // Counts without holding: what matters is the thread on which the lists are united.
        ++*(QThread::currentThread() == QCoreApplication::instance()->thread() ? onInterfaceThread : onWorker);
    });
    const auto ungate = qScopeGuard([] { UsageJournal::setMergeGateForTesting({}); });
    const UsageEvent first = call(700000100);
    const UsageEvent second = call(700000050);
    // No turn of the event loop comes between the two calls, so the write started by the append
    // comes back to a list that the merge has replaced.
    journal.append(first);
    journal.merge({second});
    QTRY_VERIFY_WITH_TIMEOUT(!journal.isWriting(), 20000);
    QVERIFY(!journal.error());
    // One pass in all, for uniting the list with the write's outcome. The direct merge() on this
    // thread does not go through the gate.
    QCOMPARE(*onWorker, 1);
    QCOMPARE(*onInterfaceThread, 0);
    const QList<UsageEvent> expected{theirs, second, first};
    QCOMPARE(journal.events().toList(), expected);
    QCOMPARE(eventsIn(journalFile()), expected);
}

void UsageJournalTest::appendDuringAMergeCopiesNoEvent_data()
{
    QTest::addColumn<bool>("written");
    QTest::newRow("after the load") << false;
    QTest::newRow("after a write") << true;
}

void UsageJournalTest::appendDuringAMergeCopiesNoEvent()
{
    // While received events are merged into a year of them on the worker,
    // an answer appended leaves the journal's events where they are:
    // copying them would hold this thread for the whole list.
    QFETCH(bool, written);
    const QList<UsageEvent> year = callsFrom(700000000, 3000, 600.0);
    writeAll(journalFile(), encoded(year));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    QList<UsageEvent> expected = year;
    if (written) {
        // One step after the last event of the year, which is at 2,999 times 600 seconds, so the
        // list stays in order and the write need not sort it.
        expected.append(call(700000000 + 3000 * 600.0));
        journal.append(expected.last());
        journal.flush();
    }
    const auto held = std::make_shared<QSemaphore>(0);
    const auto entered = std::make_shared<std::atomic<int>>(0);
    UsageJournal::setMergeGateForTesting([=] {
        ++*entered;
        held->acquire();
    });
    const auto release = qScopeGuard([held] {
        UsageJournal::setMergeGateForTesting({});
        held->release(1000);
    });
    // One second after event 1500 and ten seconds after the first. Both belong inside the year,
    // and they are given latest first, so the merge has to sort them.
    const QList<UsageEvent> received{call(700000000 + 1500 * 600.0 + 1), call(700000000 + 10.0)};
    journal.mergeOnWorker([received] { return received; });
    QTRY_COMPARE_WITH_TIMEOUT(entered->load(), 1, 20000);
    const UsageEvent answer = call(700000000 + 4000 * 600.0);
    QVERIFY(appendCopiesNoEvent(journal, answer));

    held->release(1000);
    QTRY_VERIFY_WITH_TIMEOUT(!journal.isWriting(), 20000);
    QVERIFY(!journal.error());
    // The expected list is made with the writer's own union, applied to the list including the
    // answer: the event appended during the merge must survive its landing.
    expected = UsageJournalWriter::united(expected + QList<UsageEvent>{answer}, received);
    QCOMPARE(journal.events().toList(), expected);
    QCOMPARE(eventsIn(journalFile()), expected);
    // The merge landed after the answer, so the last two revisions are the two received events and
    // the answer is not among them.
    QCOMPARE(journal.addedSince(journal.revision() - 2).value_or(QList<UsageEvent>()).size(), 2);
}

void UsageJournalTest::appendDuringTheWriteAfterAMergeCopiesNoEvent()
{
    // An answer appended during the write that follows received events
    // leaves the journal's events where they are.
    const QList<UsageEvent> year = callsFrom(700000000, 3000, 600.0);
    writeAll(journalFile(), encoded(year));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    const QList<UsageEvent> received{call(700000000 + 1500 * 600.0 + 1), call(700000000 + 10.0)};
    const UsageEvent answer = call(700000000 + 4000 * 600.0);
    // Filled in by the slot and checked afterwards, since a QVERIFY inside the lambda would leave
    // the lambda and not the test.
    std::optional<bool> writing;
    std::optional<bool> inPlace;
    connect(
        &journal, &UsageJournal::mergeLanded, this,
        [&] {
            // Taken before the append, which would start a write of its own: the write after the
            // merge must already be under way when the signal comes.
            writing = journal.isWriting();
            inPlace = appendCopiesNoEvent(journal, answer);
        },
        Qt::SingleShotConnection);
    // The slot above runs when this merge lands, so the answer is added at the earliest moment at
    // which the merged list is visible.
    journal.mergeOnWorker([received] { return received; });
    QTRY_VERIFY_WITH_TIMEOUT(inPlace.has_value() && !journal.isWriting(), 20000);
    QVERIFY(*writing);
    QVERIFY(*inPlace);
    QVERIFY(!journal.error());
    const QList<UsageEvent> expected = UsageJournalWriter::united(year + QList<UsageEvent>{answer}, received);
    QCOMPARE(journal.events().toList(), expected);
    QCOMPARE(eventsIn(journalFile()), expected);
}

void UsageJournalTest::appendLeavesTheEventsAReaderHolds_data()
{
    QTest::addColumn<QString>("made");
    for (const char *made : {"read from the file", "appended one by one", "merged"})
        QTest::newRow(made) << QString::fromLatin1(made);
}

void UsageJournalTest::appendLeavesTheEventsAReaderHolds()
{
    // A reader keeps a copy of the list (a worker counting it, a capture
    // encoding it) while answers come: the appends neither copy the events
    // it holds nor change what it sees, and the journal holds both.
    QFETCH(QString, made);
    const QList<UsageEvent> year = callsFrom(700000000, 3000, 600.0);
    if (made == QLatin1String("read from the file"))
        writeAll(journalFile(), encoded(year));
    UsageJournal journal(journalFile());
    waitLoaded(journal);
    if (made == QLatin1String("appended one by one")) {
        for (const UsageEvent &event : year)
            journal.append(event);
    } else if (made == QLatin1String("merged")) {
        journal.merge(year);
    }
    // Lets the writes land first, since their outcome may replace the list. The copy below is
    // taken from the list as it stays.
    journal.flush();
    QCOMPARE(journal.events().size(), year.size());

    // The copy is the reader of this test. It lives to the end, so all the appends run while the
    // list is shared.
    const auto held = journal.events();
    QList<const UsageEvent *> places;
    for (const UsageEvent &event : held)
        places.append(&event);
    const QList<UsageEvent> answers = callsFrom(700000000 + 3000 * 600.0, 1000, 60.0);
    for (const UsageEvent &answer : answers)
        journal.append(answer);

    QCOMPARE(held.size(), year.size());
    QVERIFY(std::equal(held.begin(), held.end(), year.cbegin(), year.cend()));
    qsizetype moved = 0;
    // Counts the events instead of stopping at the first, so a failure shows whether one piece or
    // the whole list was moved.
    for (qsizetype i = 0; i < places.size(); ++i)
        moved += &journal.events().at(i) != places.at(i) ? 1 : 0;
    QCOMPARE(moved, 0);
    const QList<UsageEvent> expected = year + answers;
    QCOMPARE(journal.events().size(), expected.size());
    QVERIFY(std::equal(journal.events().begin(), journal.events().end(), expected.cbegin(), expected.cend()));
    // Of 1,000 answers, mid(998) is the last two, which is what two revisions back must tell.
    QCOMPARE(journal.addedSince(journal.revision() - 2).value_or(QList<UsageEvent>()), answers.mid(998));
    journal.flush();
    QVERIFY(!journal.error());
    QCOMPARE(eventsIn(journalFile()), expected);
}

int main(int argc, char **argv)
{
    // Made before the modes are told apart, as the helpers need it too: the quit helper runs its
    // event loop.
    QCoreApplication application(argc, argv);
    const QString helper = qEnvironmentVariable("TAVREL_JOURNAL_HELPER");
    // The first line is the journal's path and what follows is the tag. The helper returns here,
    // so a child does not run the tests and start children of its own.
    if (!helper.isEmpty())
        return appendMany(helper.section(QLatin1Char('\n'), 0, 0), 200, helper.section(QLatin1Char('\n'), 1));
    // The value is the number of events to append before the quit.
    if (qEnvironmentVariableIsSet("TAVREL_JOURNAL_QUIT_HELPER"))
        return appendThenQuit(qEnvironmentVariableIntValue("TAVREL_JOURNAL_QUIT_HELPER"));
    UsageJournalTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "UsageJournalTest.moc"
