// Synchronisation passes between two computers in one process: each with its
// own data folder, preferences, journal and engine, over one shared folder or
// over two folders kept in step by a small replicator.

#include "tests/sync/SyncMachine.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSemaphore>
#include <QThread>
#include <QTest>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Tests compare a status whole with this sentence, and some rows build longer expectations by
// appending to it. It has to match the engine's French text letter for letter, which is why init()
// forces French before any engine exists.
const QString okText = QStringLiteral("Données mises à jour dans le dossier de synchronisation.");
// Expected after okText and one space in the pass that discards records. The next pass is expected
// to show plain okText again, although the file with those records is still in the folder.
const QString droppedText = QStringLiteral("Des enregistrements portant une horloge trop avancée ont été ignorés.");

// The creation time is set by hand so that the order of messages after a merge depends on the
// test's own small numbers and not on how fast the test runs.
ChatMessage chat(const char *role, const QString &text, double created)
{
    ChatMessage m(QLatin1String(role), text);
    m.createdAt = created;
    return m;
}

// Order and repeats are kept, so comparing this list also catches a message that was doubled or
// put in the wrong place by a merge.
QStringList texts(const Conversation &c)
{
    QStringList result;
    for (const ChatMessage &m : c.messages)
        result.append(m.text);
    return result;
}

// Copies the sync files that changed from one folder into another, as a
// file-sync tool does (a file goes where it is older or missing, keeping its
// modification time). Now and then it leaves a conflict copy beside the file
// it replaces, or is caught halfway through a copy: the file is torn until
// the next round completes it.
void replicate(const QString &from, const QString &to, int round)
{
    // The names are listed before the loop writes anything, so conflict copies made in the target
    // folder are not visited by this call. The call in the other direction does see them and
    // carries them back, as a real tool would.
    for (const QString &name : QDir(from).entryList(QDir::Files)) {
        const QString source = from + QLatin1Char('/') + name;
        const QString target = to + QLatin1Char('/') + name;
        struct stat in {};
        struct stat out {};
        // A file that went away between the listing and this call is passed over; it is not an
        // error of the round.
        if (::stat(QFile::encodeName(source).constData(), &in) != 0)
            continue;
        // When the target is missing, its stat stays zeroed and means nothing. Each use of newer()
        // therefore has to be guarded by this flag.
        const bool exists = ::stat(QFile::encodeName(target).constData(), &out) == 0;
        // Seconds decide first and nanoseconds break a tie, because two passes may write within
        // the same second. At 100 s, 9 ns is newer than 5 ns; equal times are not newer, so a file
        // already copied whole is left alone.
        const auto newer = [&] {
            return in.st_mtim.tv_sec != out.st_mtim.tv_sec ? in.st_mtim.tv_sec > out.st_mtim.tv_sec
                                                           : in.st_mtim.tv_nsec > out.st_mtim.tv_nsec;
        };
        if (exists && !newer())
            continue;
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        // In a run of rounds 0 to 5 this holds for rounds 1 and 4, and only where a file is being
        // replaced. The copy gets the incoming bytes, not the replaced ones, so its records
        // duplicate those of the real file and must not double anything.
        if (exists && round % 3 == 1) {
            QString copy = name;
            // In round 4, "zefra-state-X.json" gives "zefra-state-X.sync-conflict-4.json". The
            // name still ends in .json and sits beside the real file.
            copy.replace(QStringLiteral(".json"), QStringLiteral(".sync-conflict-%1.json").arg(round));
            QFile conflict(to + QLatin1Char('/') + copy);
            if (conflict.open(QIODevice::WriteOnly))
                conflict.write(bytes);
        }
        // Of rounds 0 to 5 only round 2 tears its copies. Round 3 then completes them, so the run
        // ends with whole files on both sides.
        const bool torn = round % 4 == 2;
        {
            // The inner block closes the file before its times are set. Bytes still buffered and
            // flushed afterwards would give the target a fresh modification time and spoil the
            // comparison of the next round.
            QFile written(target);
            if (!written.open(QIODevice::WriteOnly | QIODevice::Truncate))
                continue;
            written.write(torn ? bytes.left(bytes.size() / 2) : bytes);
        }
        // A whole copy keeps the source's time; a torn one stays older, so
        // the next round copies it again.
        timespec times[2] = {in.st_atim, torn ? timespec{1, 0} : in.st_mtim};
        ::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0);
    }
}

} // namespace

// Each test gets two fresh machines under one temporary root, linked by nothing but folders. The
// usual path is to connect, change one store, save it and wait, then pass on the writer and pass
// on the reader. A third pass is added where the first machine must also take in what the second
// published in its turn. A direct store edit left unsaved is deliberate and belongs to the tests
// about edits made during a pass.
class SyncPassTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TempXdg> m_xdg;
    // Declared after the temporary root, so that even implicit destruction takes the machines down
    // before the folders they write to.
    std::unique_ptr<Machine> m_a;
    std::unique_ptr<Machine> m_b;
    QString shared() const { return m_xdg->root() + QStringLiteral("/shared"); }
    // The engine's own folder inside the one given to CONNECT. Tests plant files of imaginary
    // computers here, or read a machine's published file, once a machine has been connected.
    QString stateFolder() const { return shared() + QStringLiteral("/ZefraState"); }

    // A pass of `machine` whose rebuild, on a worker, is held while
    // `meanwhile` runs on this thread; returns once the pass has ended.
    void passHeldAtTheRebuild(Machine &machine, const std::function<void()> &meanwhile)
    {
        // The flags are shared with the gate and not plain locals: a failed check returns from
        // this function early, while the worker may still be reading them.
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        FolderSync::setRebuildGateForTesting([entered, release] {
            *entered = true;
            // The wait is bounded so that a release that does not come ends in a failed test and
            // not in a worker that hangs the whole run.
            QDeadlineTimer deadline(std::chrono::seconds(30));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
        });
        // The QTRY macros return from the function when they fail. This guard still frees the
        // worker and removes the gate, which is static and would otherwise hold the passes of
        // later tests.
        const auto ungate = qScopeGuard([release] {
            *release = true;
            FolderSync::setRebuildGateForTesting({});
        });
        auto done = std::make_shared<bool>(false);
        // The coroutine takes its state as parameters, which are kept in its frame, and captures
        // nothing. Captures would live in this lambda object, which is gone if the detached pass
        // outlasts the function. The engine is only referred to, so it must outlive the pass.
        const auto passing = [](FolderSync &engine, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await engine.synchronize();
            *done = true;
        };
        // Starting the pass without waiting leaves this thread free to run its event loop, which
        // the checks below need in order to see the pass advance.
        Async::detach(passing(machine.engine(), done));
        // Reached while this thread turns: the rebuild is not on it.
        QTRY_VERIFY_WITH_TIMEOUT(*entered, 20000);
        // The worker is parked at this point, so whatever runs here falls after the rebuild has
        // begun and before its result can be put into the store.
        meanwhile();
        *release = true;
        // The release has to come first; without it this wait would last until the gate's own
        // deadline of 30 seconds, which is also the limit here.
        QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so rows share
    // no machine, file or preference.
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        // The shared folder must exist before a machine is connected to it; the machines' own
        // folders are left to Machine.
        QDir().mkpath(shared());
        m_a = std::make_unique<Machine>(m_xdg->root() + QStringLiteral("/a"));
        m_b = std::make_unique<Machine>(m_xdg->root() + QStringLiteral("/b"));
    }
    void cleanup()
    {
        // The machines go first, then the event loop turns for a moment, and the temporary root
        // goes last, so that work still ending does not find its folders removed.
        m_a.reset();
        m_b.reset();
        // Lets the cancelled attempt loops wind down.
        QTest::qWait(100);
        // The cap is static, so a test that lowered it and then failed would otherwise pass the
        // low value on to the next one. Zero lifts the lowered cap.
        SyncFiles::setMaximumSizeForTesting(0);
        m_xdg.reset();
    }

    // Three changes in a row, each checked on the machine that did not make it. The edit is made
    // by B on a conversation born on A, which shows that ownership does not depend on the origin.
    void createEditDeleteTravelBothWays()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("from A"));
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        QVERIFY(m_b->find(QStringLiteral("from A")));

        // The identifier is taken before the rename, since find() goes by title and "from A" no
        // longer exists afterwards.
        const QUuid id = m_b->find(QStringLiteral("from A"))->id;
        m_b->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});

        // Emptying the list is how a deletion looks from the store. B still holds the
        // conversation, so the pass has to publish a deletion; mere absence would let B's copy
        // come back.
        m_a->store->setConversations({});
        m_a->store->save();
        m_a->store->waitForSaves();
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), QStringList());
        QVERIFY(m_b->engine().lastSuccessfulSync().has_value());
    }

    // Another process holding the preferences' lock does not hold the pass's
    // end: the time of its success reaches the file once the lock is free.
    void lastSuccessIsWrittenOnceThePreferencesLockIsFree()
    {
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("one"));
        const QString path = m_a->root + QStringLiteral("/preferences.json");
        // The lock lies beside the preferences file, under the same name with ".lock" added. It is
        // taken before the pass and checked, or the test would prove nothing.
        auto lock = std::make_unique<FileLock>(path + QStringLiteral(".lock"));
        QVERIFY(lock->held());
        // Let go in the turn that tells the success.
        QObject::connect(&m_a->engine(), &FolderSync::changed, &m_a->engine(), [&] {
            // Other changes of the status leave the lock in place, so the pass gets as far as its
            // success while the preferences are locked. Its end therefore cannot depend on that
            // lock.
            if (m_a->engine().status() == std::optional(okText))
                lock.reset();
        });
        m_a->pass();
        // An empty pointer proves that the success was announced through the signal; otherwise the
        // lock would still be held here.
        QVERIFY(!lock);
        QVERIFY(m_a->engine().lastSuccessfulSync().has_value());
        // The time is known in memory before it is in the file. After this wait a second
        // Preferences object reads the file itself, so the comparison covers what a restart would
        // find.
        m_a->preferences.finishWrites();
        QCOMPARE(Preferences(path).number(QStringLiteral("cloudLastSuccessfulSync")),
                 m_a->engine().lastSuccessfulSync());
    }

    // A pass that would write this computer's file as it was last written
    // leaves it alone; a change writes it again.
    void unchangedFileIsNotWrittenAgain()
    {
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("one"));
        m_a->pass();
        const QString file = *m_a->engine().folder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer());
        // The inode shows whether the file was replaced. Comparing bytes could not: writing the
        // same content into a new file would pass unnoticed, yet a sync tool would have to send it
        // again.
        const auto inode = [&] {
            struct stat info {};
            return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? info.st_ino : ino_t(0);
        };
        const ino_t first = inode();
        // Zero stands for a failed stat. Without this check two failures would compare equal and
        // look like an untouched file.
        QVERIFY(first != 0);
        const QByteArray written = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        m_a->pass();
        QCOMPARE(inode(), first);

        m_a->add(QStringLiteral("two"));
        m_a->pass();
        QVERIFY(inode() != first);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray now = f.readAll();
        QVERIFY(now != written);
        // The file must be exactly the encoding of the engine's records, byte for byte. This also
        // needs the encoding to be repeatable, since a pass can recognise unchanged content only
        // if equal records give equal bytes.
        SyncEnvelope envelope;
        envelope.records = m_a->engine().records();
        QCOMPARE(now, SyncCodec::encode(envelope));
    }

    // Both computers start from [m1]. A then holds [m1, m2] and B holds [m1, m3], each unaware of
    // the other, and neither list may simply win over the other.
    void editsOnBothSidesUniteMessages()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("talk"), {chat("user", QStringLiteral("m1"), 1)});
        m_a->pass();
        m_b->pass();
        const QUuid id = m_a->find(QStringLiteral("talk"))->id;
        m_a->store->updateConversation(
            id, [](Conversation &c) { c.messages.append(chat("user", QStringLiteral("m2"), 2)); });
        m_a->store->save();
        m_a->store->waitForSaves();
        m_b->store->updateConversation(
            id, [](Conversation &c) { c.messages.append(chat("user", QStringLiteral("m3"), 3)); });
        m_b->store->save();
        m_b->store->waitForSaves();
        // A publishes m2, B unites it with m3 and publishes the result, and A reads that back.
        // With two passes alone A would still lack m3.
        m_a->pass();
        m_b->pass();
        m_a->pass();
        // The order follows the creation times 1, 2 and 3, whichever computer added the message
        // and whichever passed first.
        const QStringList expected{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")};
        QCOMPARE(texts(*m_a->find(QStringLiteral("talk"))), expected);
        QCOMPARE(texts(*m_b->find(QStringLiteral("talk"))), expected);
    }

    // Each machine sees its own folder and nothing else, so records cross only when replicate()
    // runs. The test wants the same library on both sides in spite of late, torn and duplicate
    // files.
    void replicatedFoldersWithTornFilesAndConflictCopies()
    {
        const QString sideA = m_xdg->root() + QStringLiteral("/sideA");
        const QString sideB = m_xdg->root() + QStringLiteral("/sideB");
        QDir().mkpath(sideA);
        QDir().mkpath(sideB);
        CONNECT(m_a, sideA);
        CONNECT(m_b, sideB);
        // Proof that the damage really took place. Copies are torn in round 2, so A meets one in
        // its pass of round 3, and without this flag the test could succeed on clean files alone.
        bool tornSeen = false;
        for (int round = 0; round < 6; ++round) {
            m_a->add(QStringLiteral("A%1").arg(round));
            m_b->add(QStringLiteral("B%1").arg(round));
            m_a->pass();
            m_b->pass();
            tornSeen = tornSeen || m_a->engine().status().value_or(QString()).contains(QStringLiteral("illisibles"));
            // The second direction runs after the first and so also returns the conflict copies
            // just made in B's folder. A machine thus finds conflict copies of its own file too.
            replicate(sideA + QStringLiteral("/ZefraState"), sideB + QStringLiteral("/ZefraState"), round);
            replicate(sideB + QStringLiteral("/ZefraState"), sideA + QStringLiteral("/ZefraState"), round);
        }
        // The last round copied files after both machines had passed, so one more pass each is
        // needed to read them.
        m_a->pass();
        m_b->pass();
        QVERIFY(tornSeen);
        // Six rounds with one conversation from each side make 12. A larger number would mean that
        // conflict copies had doubled some; a smaller one, that a torn copy had lost some.
        QCOMPARE(m_a->titles().size(), 12);
        QCOMPARE(m_a->titles(), m_b->titles());
        QCOMPARE(m_a->engine().status(), std::optional(okText));
    }

    void remoteDeletionStopsARunningAnswer()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("busy"));
        m_a->add(QStringLiteral("other"));
        m_a->pass();
        m_b->pass();
        const QUuid busy = m_a->find(QStringLiteral("busy"))->id;
        // The conversation about to vanish is selected on purpose, so that the end of the test can
        // check where the selection goes.
        m_a->store->setSelectedID(busy);
        // An answer held open until it is stopped.
        AssistantStore *store = m_a->store.get();
        // The answer is marked as running before its task exists, and attachGeneration() then
        // gives the store the task to stop. Both are needed for the deletion to find something to
        // cancel.
        m_a->store->beginAnswer(busy, false);
        const auto answer = StoreTask::start([store, busy](Cancellation::Token token) -> QCoro::Task<void> {
            try {
                // One hour is far beyond the limits used in this test, so in practice the wait
                // ends through the token. Cancellation comes out of it as an exception, which is
                // swallowed so that endAnswer() still runs.
                const auto forever = std::chrono::milliseconds(std::chrono::hours(1));
                co_await Async::delay(forever, token);
            } catch (const CancellationError &) {
            }
            store->endAnswer(busy);
        });
        m_a->store->attachGeneration(busy, answer);
        // B deletes "busy" by keeping nothing but "other". A has not changed the conversation
        // since, so the deletion is the newer fact when A passes.
        m_b->store->setConversations({*m_b->find(QStringLiteral("other"))});
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();
        m_a->pass();
        // The request to stop must have been made by the time the pass ends. The identifier leaves
        // the running set only when the coroutine resumes and reaches endAnswer(), hence the wait
        // on the next line.
        QVERIFY(answer->isCancelled());
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->store->runningIDs().contains(busy), 10000);
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("other")});
        // The selected conversation is gone: the newest remaining one is selected.
        QCOMPARE(m_a->store->selectedID(), std::optional(m_a->find(QStringLiteral("other"))->id));
    }

    // The switch is off on A alone. B goes on publishing its usage, so A must both keep its event
    // to itself and ignore the one from B.
    void usageSwitchKeepsUsageOutBothWays()
    {
        m_a->sync.usage = {SyncComputer::usageEvent(1, QStringLiteral("gpt"))};
        m_b->sync.usage = {SyncComputer::usageEvent(2, QStringLiteral("claude"))};
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->engine().setIncludeUsage(false);
        // Three passes would be enough for events to go both ways. That each side still has one
        // event is therefore due to the switch and not to a missing turn.
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->sync.usage.size(), 1);
        QCOMPARE(m_b->sync.usage.size(), 1);
        // With A's switch on again, the events travel both ways.
        m_a->engine().setIncludeUsage(true);
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->sync.usage.size(), 2);
        QCOMPARE(m_b->sync.usage.size(), 2);
        // A now holds both events, its own and B's. Switching off again has to take them out of
        // the file A publishes, not just stop new ones, which is why that file is decoded here.
        m_a->engine().setIncludeUsage(false);
        m_a->pass();
        const auto inA = SyncEnvelope::decode(
            SyncFiles::read(stateFolder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer())));
        QVERIFY(std::none_of(inA.records.cbegin(), inA.records.cend(),
                             [](const SyncRecord &r) { return r.kind == QLatin1String("usage"); }));
    }

    // The same exchange over journals kept in files. One event leaves the fifth argument empty and
    // the other gives zero, so both forms make the trip.
    void usageTravelsThroughRealJournals()
    {
        m_a->useJournal();
        m_b->useJournal();
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->sync.journal->append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 10, 20, {}, 1.0));
        m_b->sync.journal->append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 1, 2, 0, 2.0));
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->sync.journal->events(), m_b->sync.journal->events());
        QCOMPARE(m_a->sync.journal->events().size(), 2);
        // Merged into the journal files themselves, and nothing doubles on
        // later passes.
        m_b->pass();
        m_a->pass();
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            // The journal writes later than it changes, so it is flushed before a second journal
            // reads the same file. That one loads in the background in its turn, and its list
            // means nothing before waitLoaded() returns.
            machine->sync.journal->flush();
            UsageJournal reread(machine->sync.journal->file());
            SyncComputer::waitLoaded(reread);
            QCOMPARE(reread.events(), machine->sync.journal->events());
            QCOMPARE(reread.events().size(), 2);
        }
    }

    // A journal whose file is still being read looks empty. Taken at its word, it would turn the
    // five events already sent into deletions and wipe them from both computers.
    void usageOfAJournalStillReadingStaysEverywhere()
    {
        m_a->useJournal();
        m_b->useJournal();
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        for (int i = 0; i < 3; ++i)
            m_a->sync.journal->append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 10, 20, {}, 1.0));
        for (int i = 0; i < 2; ++i)
            m_b->sync.journal->append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 1, 2, 0, 2.0));
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->sync.journal->events().size(), 5);
        // The next journal starts from the file, so the five events, three of A and two received
        // from B, must be on disk before A is started again.
        m_a->sync.journal->flush();
        // Maps each usage record to its clock. Comparing two of these maps shows whether a record
        // was issued anew, which the events themselves would not reveal.
        const auto usageClocks = [](const FolderSync &engine) {
            QHash<QString, qint64> clocks;
            for (const SyncRecord &record : engine.records()) {
                if (record.kind == QLatin1String("usage"))
                    clocks.insert(record.id, record.clock);
            }
            return clocks;
        };
        const QHash<QString, qint64> before = usageClocks(m_a->engine());
        // A record without data is a deletion and is not counted, so the number falls if events
        // are wrongly taken for deleted.
        const auto usageRecords = [](const FolderSync &engine) {
            return std::count_if(engine.records().cbegin(), engine.records().cend(), [](const SyncRecord &r) {
                return r.kind == QLatin1String("usage") && r.data.has_value();
            });
        };

        // A starts again while its journal's file is still being read: a
        // capture and an append meanwhile.
        struct Gate {
            // The destructor opens the gate even when a check fails and leaves the test early, so
            // the loading thread is not left blocked. The many permits let any number of waits
            // through, and the shared pointer keeps the semaphore alive for a loader that ends
            // late.
            std::shared_ptr<QSemaphore> semaphore = std::make_shared<QSemaphore>(0);
            ~Gate() { semaphore->release(1000); }
        } gate;
        // The gate is in place just around the start of A's new journal and removed right after
        // it, so the journals read back at the end load freely.
        UsageJournal::setLoadGateForTesting([semaphore = gate.semaphore] { semaphore->acquire(); });
        m_a->useJournal(true);
        UsageJournal::setLoadGateForTesting({});
        CONNECT(m_a, shared());
        QVERIFY(!m_a->sync.journal->isLoaded());
        m_a->sync.journal->append(UsageEvent(QStringLiteral("deepseek"), QStringLiteral("m"), 5, 6, {}, 3.0));
        m_a->add(QStringLiteral("during"));
        // This capture runs over a half-started journal. The five known records must stay, and the
        // event just appended is not counted yet, so the number is still 5.
        m_a->engine().captureLocal();
        QCOMPARE(usageRecords(m_a->engine()), 5);
        // The pass is started while the journal is closed and the gate opens after that, so the
        // pass has to cope with a journal that finishes loading under it.
        QCoro::Task<void> passing = m_a->engine().synchronize();
        gate.semaphore->release(1000);
        Async::waitFor(std::move(passing));
        m_b->pass();
        m_a->pass();

        // The five earlier events and the one appended during the load make six on each computer.
        QCOMPARE(usageRecords(m_a->engine()), 6);
        QCOMPARE(usageRecords(m_b->engine()), 6);
        // The year already sent is not sent again as new edits.
        const QHash<QString, qint64> after = usageClocks(m_a->engine());
        // An event sent again as a new edit would carry another clock. For a long journal that
        // would mean sending everything once more at each start.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(after.value(it.key()), it.value());
        QCOMPARE(m_a->sync.journal->events().size(), 6);
        QCOMPARE(m_a->sync.journal->events(), m_b->sync.journal->events());
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            machine->sync.journal->flush();
            UsageJournal reread(machine->sync.journal->file());
            SyncComputer::waitLoaded(reread);
            QCOMPARE(reread.events(), machine->sync.journal->events());
        }
    }

    // The second row appends an event of A's own while the received ones are being merged, the
    // case in which a finished merge could overwrite a newer list.
    void receivedUsageIsMergedOffTheInterfaceThread_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("nothing meanwhile") << false;
        QTest::newRow("an answer meanwhile") << true;
    }

    void receivedUsageIsMergedOffTheInterfaceThread()
    {
        QFETCH(bool, answer);
        m_a->useJournal();
        m_b->useJournal();
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->sync.journal->append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 10, 20, {}, 1.0));
        m_a->pass();
        // B adds three events. It also receives A's one in the pass that follows, so what A later
        // reads holds one event it already has and three it lacks.
        for (int i = 0; i < 3; ++i)
            m_b->sync.journal->append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 1, 2, 0, 2.0));
        m_b->pass();

        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto onInterfaceThread = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        // The thread is noted before the entry is announced, so whoever sees the entry can rely on
        // the noted thread.
        UsageJournal::setMergeGateForTesting([entered, onInterfaceThread, release] {
            *onInterfaceThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            *entered = true;
            // Waiting here on the interface thread would block the very thread that sets the
            // release. The gate lets it through, and the check of the thread then fails at once
            // and not after 30 seconds.
            if (*onInterfaceThread)
                return;
            QDeadlineTimer deadline(std::chrono::seconds(30));
            while (!*release && !deadline.hasExpired())
                QThread::msleep(1);
        });
        const auto ungate = qScopeGuard([release] {
            *release = true;
            UsageJournal::setMergeGateForTesting({});
        });
        // Owned by the pass too: it may outlive a failed check.
        auto done = std::make_shared<bool>(false);
        // The same form as in passHeldAtTheRebuild(): state goes in as parameters, so the detached
        // coroutine does not depend on this lambda or on the test's locals.
        const auto passing = [](FolderSync &engine, std::shared_ptr<bool> ended) -> QCoro::Task<void> {
            co_await engine.synchronize();
            *ended = true;
        };
        Async::detach(passing(m_a->engine(), done));
        // Reached while this thread turns: the lists are united elsewhere.
        QTRY_VERIFY_WITH_TIMEOUT(*entered, 20000);
        QVERIFY(!*onInterfaceThread);
        const UsageEvent during(QStringLiteral("mistral"), QStringLiteral("m"), 7, 8, {}, 3.0);
        // Appended while the merge is parked, so this event is missing from the list the worker
        // started with and has to be kept when the result is put in.
        if (answer)
            m_a->sync.journal->append(during);
        // The pass ends once the journal holds what it received.
        QVERIFY(!*done);
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(*done, 30000);
        QCOMPARE(m_a->engine().status(), std::optional<QString>(okText));
        const UsageEventList &events = m_a->sync.journal->events();
        // One event of A and three of B make 4; the event appended meanwhile makes it 5. The
        // counts below then show that none of the three was lost or doubled and that the extra one
        // is there by its own identifier.
        QCOMPARE(events.size(), answer ? 5 : 4);
        QCOMPARE(std::count_if(events.cbegin(), events.cend(),
                               [](const UsageEvent &e) { return e.engine == QLatin1String("claude"); }),
                 3);
        QCOMPARE(std::any_of(events.cbegin(), events.cend(), [&](const UsageEvent &e) { return e.id == during.id; }),
                 answer);

        // The answer travels like any other, and both journals' files agree.
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->sync.journal->events(), m_b->sync.journal->events());
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            machine->sync.journal->flush();
            QVERIFY(!machine->sync.journal->error());
            UsageJournal reread(machine->sync.journal->file());
            SyncComputer::waitLoaded(reread);
            QCOMPARE(reread.events(), machine->sync.journal->events());
        }
    }

    // A received value is not taken as it comes: the temperature 3.0 must end as 1.0, and
    // permissive() must still be false although the record carries true. The test then shows that
    // receiving the same preferences again disturbs nothing.
    void receivedPreferencesAreClampedAndUnchangedOnesRebuildNothing()
    {
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("x"), {chat("user", QStringLiteral("q"), 1)});
        m_a->store->setSelectedID(m_a->find(QStringLiteral("x"))->id);
        m_a->pass();
        // The interface language is A's current one, so a rebuilt window could not be excused by a
        // real change of language.
        const SyncedPreferences received{QStringLiteral("Réponds court."), QStringLiteral("Lyon"),
                                         m_a->store->interfaceLanguage(), true, 3.0};
        SyncEnvelope fromC;
        // Later than A's own record, within the years a received clock may
        // be ahead of the wall clock.
        fromC.records = {SyncRecord(QStringLiteral("preferences"), QStringLiteral("global"), 1'760'000'000'000,
                                    QStringLiteral("C"), SyncCodec::encode(received))};
        SyncFiles::write(SyncCodec::encode(fromC), stateFolder() + QStringLiteral("/zefra-state-C.json"));
        // Read before the preferences arrive, so the comparison at the end covers both passes: the
        // one that takes in the new texts and the one that finds them unchanged.
        const int windows = WindowLocale::shared().revision();
        m_a->pass();
        QCOMPARE(m_a->store->temperature(), 1.0);
        QCOMPARE(m_a->store->instructions(), QStringLiteral("Réponds court."));
        QCOMPARE(m_a->store->globalContext(), QStringLiteral("Lyon"));
        QVERIFY(!m_a->store->permissive());

        // Another computer's change rebuilds the store; the preferences, equal
        // to the store's, must rebuild no window and show no notice.
        m_a->store->setInfoMessage(std::nullopt);
        // A new conversation has no rival record, so even the tiny clock 5 is enough for it to be
        // accepted.
        Conversation fromD;
        fromD.title = QStringLiteral("from D");
        SyncEnvelope envelopeD;
        envelopeD.records = {SyncRecord(QStringLiteral("conversation"), RecordJson::uuidText(fromD.id), 5,
                                        QStringLiteral("D"), SyncCodec::encode(fromD))};
        SyncFiles::write(SyncCodec::encode(envelopeD), stateFolder() + QStringLiteral("/zefra-state-D.json"));
        m_a->pass();
        QVERIFY(m_a->find(QStringLiteral("from D")));
        QCOMPARE(WindowLocale::shared().revision(), windows);
        QCOMPARE(m_a->store->infoMessage(), std::nullopt);
    }

    // The state file lost on A: B's newer rename and deletion must survive
    // A's stale copies.
    void lostStateFileDoesNotResurrectStaleData()
    {
        // Both computers know "keep" and "drop" before A stops. From then on B alone moves ahead,
        // which makes A's library the stale one.
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("keep"));
        m_a->add(QStringLiteral("drop"));
        m_a->pass();
        m_b->pass();
        // A quits: its engine and store go.
        m_a->sync.engine.reset();
        m_a->store.reset();
        const QUuid keep = m_b->find(QStringLiteral("keep"))->id;
        // A rename and a deletion are both made on B. The first tests that old content does not
        // win, the second that a missing conversation does not come back.
        m_b->store->updateConversation(keep, [](Conversation &c) { c.title = QStringLiteral("renamed"); });
        QList<Conversation> left;
        for (const Conversation &c : m_b->store->conversations()) {
            if (c.title != QLatin1String("drop"))
                left.append(c);
        }
        m_b->store->setConversations(left);
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        // Without this file A no longer knows which version of its conversations it has already
        // shared. If it took them for fresh edits, both of B's changes would be undone.
        QVERIFY(QFile::remove(m_a->root + QStringLiteral("/data/sync-state.json")));
        // A restart builds the store first and the engine after it, the reverse of the order in
        // which they were taken down. The engine then has to be connected again.
        m_a->makeStore();
        m_a->sync.make(m_a->preferences, m_a->root + QStringLiteral("/data/sync-state.json"));
        CONNECT(m_a, shared());
        m_a->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed")});
    }

    // The second row posts the data-changed notice, which is a second way for the received record
    // to slip into the state file too early.
    void receivedRecordsReachTheStateFileAfterTheLibrary_data()
    {
        QTest::addColumn<bool>("dataChanged");
        QTest::newRow("the pass alone") << false;
        QTest::newRow("a data-changed capture after the pass") << true;
    }
    void receivedRecordsReachTheStateFileAfterTheLibrary()
    {
        // A state file holding a received record the library does not hold
        // would, after a crash, make the first capture send the older local
        // version back over it.
        QFETCH(bool, dataChanged);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        // Both start with an exchange, so A already has a library and a state file and the later
        // pass brings nothing but B's conversation.
        m_a->pass();
        m_b->pass();
        m_b->add(QStringLiteral("from B"));
        m_b->pass();
        // A record's key is its kind, a colon and its identifier, here "conversation:" followed by
        // the identifier of B's conversation in its text form.
        const QString key =
            QStringLiteral("conversation:") + RecordJson::uuidText(m_b->find(QStringLiteral("from B"))->id);
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        // Pending content is flushed first, so a missing key means that it was held back and not
        // merely that it was still waiting to be written. A file that cannot be opened gives an
        // empty list.
        const auto stateKeys = [&] {
            m_a->engine().flushStateFile();
            QFile file(stateFile);
            if (!file.open(QIODevice::ReadOnly))
                return QStringList();
            QStringList keys;
            for (const SyncRecord &r : SyncEnvelope::decode(file.readAll()).records)
                keys.append(r.key());
            return keys;
        };

        // A's library can no longer be written: a folder stands in its place.
        const QString library = m_a->root + QStringLiteral("/data/library.json");
        // A file cannot be written where a folder stands, which makes each save fail without
        // changing permissions, so the test works for any user.
        QVERIFY(QFile::remove(library));
        QVERIFY(QDir().mkpath(library));
        m_a->pass();
        if (dataChanged)
            DataChangedNotifier::post();
        QVERIFY(m_a->find(QStringLiteral("from B")));
        QVERIFY(m_a->store->errorMessage().has_value());
        // The record is in the engine's memory and in the store but must not be in the file. These
        // checks together show it is held back, not lost.
        QVERIFY(std::any_of(m_a->engine().records().cbegin(), m_a->engine().records().cend(),
                            [&](const SyncRecord &r) { return r.key() == key; }));
        QVERIFY(!stateKeys().contains(key));

        // Once the library holds it, so does the state file.
        QVERIFY(QDir(library).removeRecursively());
        // A save that succeeds is what lets the record go. The state file follows some time later,
        // so the check polls, and each poll flushes again.
        m_a->store->save();
        m_a->store->waitForSaves();
        QTRY_VERIFY_WITH_TIMEOUT(stateKeys().contains(key), 20000);
    }

    // The same for received usage events and the usage journal.
    void receivedUsageReachesTheStateFileAfterTheJournal()
    {
        m_a->useJournal();
        m_b->useJournal();
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        // The event is built from a fixed number, so its identifier, and with it the key looked
        // for in the state file, is known before anything is sent.
        const UsageEvent event = UsageEvent::fromJson(SyncComputer::usageEvent(1));
        const QString key = QStringLiteral("usage:") + RecordJson::uuidText(event.id);
        m_b->sync.journal->append(event);
        m_b->pass();
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        const auto stateKeys = [&] {
            m_a->engine().flushStateFile();
            QFile file(stateFile);
            if (!file.open(QIODevice::ReadOnly))
                return QStringList();
            QStringList keys;
            for (const SyncRecord &r : SyncEnvelope::decode(file.readAll()).records)
                keys.append(r.key());
            return keys;
        };

        // A's journal can no longer be written: a folder stands in its place.
        const QString journal = m_a->root + QStringLiteral("/data/usage.json");
        // The result is not checked because the journal may not have written a file yet; what
        // matters is that the folder can be created next.
        QFile::remove(journal);
        QVERIFY(QDir().mkpath(journal));
        m_a->pass();
        m_a->sync.journal->flush();
        // Lets this thread handle what the failed write has posted to it before the journal's
        // error is read.
        QCoreApplication::processEvents();
        QVERIFY(m_a->sync.journal->error().has_value());
        QCOMPARE(m_a->sync.journal->events(), QList{event});
        QVERIFY(std::any_of(m_a->engine().records().cbegin(), m_a->engine().records().cend(),
                            [&](const SyncRecord &r) { return r.key() == key; }));
        QVERIFY(!stateKeys().contains(key));
        // The library can be saved here and the journal cannot. A successful save of the library
        // must not release a usage record, since the library does not contain it.
        m_a->store->save();
        m_a->store->waitForSaves();
        QCoreApplication::processEvents();
        QVERIFY(!stateKeys().contains(key));

        // Once the journal holds it, so does the state file.
        QVERIFY(QDir(journal).removeRecursively());
        // Appending another event makes the journal write its file again, now with success. The
        // file then holds the received event as well, and its key may enter the state file.
        m_a->sync.journal->append(UsageEvent::fromJson(SyncComputer::usageEvent(2)));
        QTRY_VERIFY_WITH_TIMEOUT(stateKeys().contains(key), 20000);
        QVERIFY(!m_a->sync.journal->error().has_value());
    }

    // A pass that receives a whole library holds the received records back
    // from the state file until the library and the journal hold them. Nor
    // putting them in nor letting them go walks them on the interface thread
    // (tens of milliseconds at a library's size); the state file then holds
    // them all.
    void receiptOfAWholeLibraryStaysOffTheInterfaceThread()
    {
        m_a->useJournal();
        m_b->useJournal();
        // The numbers are large so that a walk over the held records on the interface thread would
        // be a real delay, and so that one forgotten record among thousands would be noticed.
        constexpr int conversations = 3000;
        constexpr int events = 2000;
        QList<Conversation> all = m_b->store->conversations();
        for (int n = 0; n < conversations; ++n) {
            Conversation c;
            c.title = QStringLiteral("B %1").arg(n);
            all.append(c);
        }
        m_b->store->setConversations(all);
        m_b->store->save();
        m_b->store->waitForSaves();
        QList<UsageEvent> usage;
        for (int n = 0; n < events; ++n)
            usage.append(UsageEvent::fromJson(SyncComputer::usageEvent(n)));
        // The events are merged in one step; appending them one by one would add two thousand
        // separate changes to the preparation.
        m_b->sync.journal->merge(usage);
        CONNECT(m_b, shared());
        m_b->pass();
        QStringList sent;
        for (const SyncRecord &r : m_b->engine().records())
            sent.append(r.key());
        // More than 5000: the 3000 conversations and 2000 events, and at least one record of
        // another kind. The state file must end up with that one too.
        QVERIFY(sent.size() > conversations + events);

        CONNECT(m_a, shared());
        // The counter runs on through the whole process, so it is the difference before and after
        // that counts. It is read after B's pass, which could otherwise add to it.
        const qint64 walked = FolderSync::heldWalkedOnInterfaceThreadForTesting();
        m_a->pass();
        QCOMPARE(m_a->titles().size(), conversations);
        QCOMPARE(m_a->sync.journal->events().size(), events);
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        // Looks for the keys B sent and not for a number, as A's file may hold records of its own.
        // A set keeps the thousands of lookups cheap while this is polled.
        const auto holdsAllSent = [&] {
            m_a->engine().flushStateFile();
            QFile file(stateFile);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            QSet<QString> keys;
            for (const SyncRecord &r : SyncEnvelope::decode(file.readAll()).records)
                keys.insert(r.key());
            return std::all_of(sent.cbegin(), sent.cend(), [&](const QString &key) { return keys.contains(key); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(holdsAllSent(), 60000);
        // Read once the state file is complete, so it covers both halves of the work: putting the
        // records on hold and letting them go.
        QCOMPARE(FolderSync::heldWalkedOnInterfaceThreadForTesting() - walked, 0);
    }

    // A rename received while the library could not be written, then a
    // restart over the library as it was: the rename holds on both computers.
    void receivedRenameSurvivesAFailedLibraryWrite_data() { receivedRecordsReachTheStateFileAfterTheLibrary_data(); }
    void receivedRenameSurvivesAFailedLibraryWrite()
    {
        QFETCH(bool, dataChanged);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        const QUuid id = m_b->find(QStringLiteral("talk"))->id;
        m_b->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        const QString library = m_a->root + QStringLiteral("/data/library.json");
        QFile file(library);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The library from before the rename, with the title "talk", is kept in memory so that it
        // can be put back as the disk would have it after a crash.
        const QByteArray old = file.readAll();
        file.close();
        QVERIFY(QFile::remove(library));
        QVERIFY(QDir().mkpath(library));
        m_a->pass();
        // The store shows the rename although it could not be saved, so the user already sees a
        // title that the disk does not have.
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});
        if (dataChanged)
            DataChangedNotifier::post();

        // A quits; its library is put back as it was.
        m_a->sync.engine.reset();
        m_a->store.reset();
        QVERIFY(QDir(library).removeRecursively());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(old), old.size());
        file.close();
        m_a->makeStore();
        m_a->sync.make(m_a->preferences, m_a->root + QStringLiteral("/data/sync-state.json"));
        CONNECT(m_a, shared());
        // The library now says "talk" again. Had the state file recorded B's rename, the old title
        // would look like an edit made here since, and would travel back and undo the rename on B.
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by B")});
    }

    // A record from another computer with a clock near or past the bound:
    // no received record stops a computer's sync, and this computer never
    // issues a clock the other refuses.
    void clockNearTheBound_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<QString>("firstStatus");
        QTest::addColumn<QString>("laterStatus");
        const QString skippedOne = okText + QStringLiteral(" Fichiers illisibles ignorés : zefra-state-D.json.");
        const QString dropped = okText + QStringLiteral(" ") + droppedText;
        QTest::newRow("far below the accepted bound") << qint64(1) << okText << okText;
        QTest::newRow("at the accepted bound, far ahead of the wall clock") << SyncCodec::acceptedClock << dropped << okText;
        QTest::newRow("just past the accepted bound") << SyncCodec::acceptedClock + 1 << dropped << okText;
        QTest::newRow("below the largest issued") << SyncCodec::maximumClock - 1000 << dropped << okText;
        QTest::newRow("at the largest issued") << SyncCodec::maximumClock << dropped << okText;
        QTest::newRow("2^62, refused") << (qint64(1) << 62) << skippedOne << skippedOne;
    }
    // The planted record has no data and names a project that neither computer has. Nothing in the
    // libraries can change because of it, and what is tested is its clock alone.
    void clockNearTheBound()
    {
        QFETCH(qint64, received);
        QFETCH(QString, firstStatus);
        QFETCH(QString, laterStatus);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        SyncEnvelope envelope;
        envelope.records = {SyncRecord(QStringLiteral("project"),
                                       QStringLiteral("00000000-0000-4000-8000-00000000000D"), received,
                                       QStringLiteral("D"))};
        SyncFiles::write(SyncCodec::encode(envelope), stateFolder() + QStringLiteral("/zefra-state-D.json"));
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(firstStatus));
        m_a->add(QStringLiteral("edit"));
        m_a->pass();
        // The planted file is still there in this second pass. A dropped record is no longer
        // mentioned, while the refused file of the 2^62 row is named again.
        QCOMPARE(m_a->engine().status(), std::optional(laterStatus));
        m_b->pass();
        // B meets the planted file here for the first time, so it gives its own first report,
        // whatever A has already said.
        QCOMPARE(m_b->engine().status(), std::optional(firstStatus));
        QVERIFY(m_b->titles().contains(QStringLiteral("edit")));
        m_b->add(QStringLiteral("edit on B"));
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->titles(), (QStringList{QStringLiteral("edit"), QStringLiteral("edit on B")}));
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("edit"), QStringLiteral("edit on B")}));
        // Each machine's published file is decoded and checked record by record. One clock pushed
        // past the bound by the received one would make other computers refuse this file.
        for (Machine *machine : {m_a.get(), m_b.get()}) {
            const QString own = stateFolder() + QLatin1Char('/') + SyncFiles::fileName(machine->engine().peer());
            for (const SyncRecord &record : SyncEnvelope::decode(SyncFiles::read(own)).records)
                QVERIFY2(SyncCodec::valid(record), qPrintable(record.key()));
        }
    }

    // A version of a conversation from another computer whose clock is far
    // ahead of this computer's wall clock: refused, and said once, when no
    // edit here could ever come after it; a version a year ahead is taken,
    // and the next edit here still wins over it.
    void versionFarAheadOfTheWallClockPinsNothing_data()
    {
        QTest::addColumn<qint64>("clock");
        QTest::addColumn<bool>("refused");
        const qint64 wall = 1'750'000'000'000; // SyncComputer's
        const qint64 year = qint64(366) * 24 * 3600 * 1000;
        QTest::newRow("at the accepted bound") << SyncCodec::acceptedClock << true;
        QTest::newRow("twenty years ahead") << wall + 20 * year << true;
        QTest::newRow("a year ahead") << wall + year << false;
    }
    void versionFarAheadOfTheWallClockPinsNothing()
    {
        QFETCH(qint64, clock);
        QFETCH(bool, refused);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        // A copy of A's conversation, so it has the same identifier and differs in its title. It
        // therefore competes with A's version and does not appear as a second conversation.
        Conversation pinned = *m_a->find(QStringLiteral("talk"));
        pinned.title = QStringLiteral("from D");
        SyncEnvelope envelope;
        envelope.records = {SyncRecord(QStringLiteral("conversation"), RecordJson::uuidText(pinned.id), clock,
                                       QStringLiteral("D"), SyncCodec::encode(pinned))};
        SyncFiles::write(SyncCodec::encode(envelope), stateFolder() + QStringLiteral("/zefra-state-D.json"));

        m_a->pass();
        QCOMPARE(m_a->titles(), QStringList{refused ? QStringLiteral("talk") : QStringLiteral("from D")});
        QCOMPARE(m_a->engine().status(), std::optional(refused ? okText + QStringLiteral(" ") + droppedText : okText));

        const QUuid id = pinned.id;
        // In the accepted row the current version carries a clock one year ahead. This rename can
        // win only if its clock is placed after that one and not simply set to the wall clock.
        m_a->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by A"); });
        m_a->store->save();
        m_a->store->waitForSaves();
        m_a->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by A")});
        // The planted file still lies in the folder, but its refusal was reported in the pass
        // before, so plain success is expected now.
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by A")});

        // The other computer must be able to go on from there too: B's edit has to come after A's,
        // whose clock may itself be ahead of the wall clock.
        m_b->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by B")});
    }

    // A state file that an earlier build left with a record at 2^62: once
    // that record is dropped, local edits reach the other computer again.
    void stateFileRecordPastTheBoundLetsEditsTravel()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("talk")});
        // The state file is about to be changed by hand, so the engine that could write over it
        // has to go first.
        m_a->sync.engine.reset();
        m_a->store.reset();

        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        QFile file(stateFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        SyncEnvelope envelope = SyncEnvelope::decode(file.readAll());
        file.close();
        // The conversation's record is raised to 2^62, which is 4,611,686,018,427,387,904; the
        // other records keep their clocks. Kept as it is, such a clock would beat each later edit
        // of this conversation.
        for (SyncRecord &record : envelope.records) {
            if (record.kind == QLatin1String("conversation"))
                record.clock = qint64(1) << 62;
        }
        SyncFiles::write(SyncCodec::encode(envelope), stateFile);

        m_a->makeStore();
        m_a->sync.make(m_a->preferences, stateFile);
        CONNECT(m_a, shared());
        const QUuid id = m_a->find(QStringLiteral("talk"))->id;
        // The edit is made before the first pass after the restart, so the old record must have
        // given way by the time this rename is published.
        m_a->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by A"); });
        m_a->store->save();
        m_a->store->waitForSaves();
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by A")});
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by A")});
    }

    // The settings reset forgets the state file and this computer's
    // identifier but keeps its file in the sync folder: a delete and a rename
    // made since the last pass must hold once sync is on again.
    // Run again after a publish that failed, the reset publishes then.
    void settingsResetKeepsRecentChanges_data()
    {
        QTest::addColumn<bool>("publishFailsFirst");
        QTest::newRow("published at once") << false;
        QTest::newRow("publish failed, then retried") << true;
    }
    void settingsResetKeepsRecentChanges()
    {
        QFETCH(bool, publishFailsFirst);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("keep"));
        m_a->add(QStringLiteral("drop"));
        m_a->pass();
        m_b->pass();
        // The deletion and the rename are saved in the library but no pass follows, so the sync
        // folder still has the old state when the reset begins.
        QList<Conversation> left;
        for (const Conversation &c : m_a->store->conversations()) {
            if (c.title != QLatin1String("drop"))
                left.append(c);
        }
        m_a->store->setConversations(left);
        m_a->store->updateConversation(m_a->find(QStringLiteral("keep"))->id,
                                       [](Conversation &c) { c.title = QStringLiteral("renamed"); });
        m_a->store->save();
        m_a->store->waitForSaves();

        if (publishFailsFirst) {
            // A's own file in the sync folder: a folder stands in its place.
            const QString own = stateFolder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer());
            QVERIFY(QFile::remove(own));
            // The folder has a child, so it is not empty and cannot be removed or replaced as
            // easily as an empty one. Publishing has to fail.
            QVERIFY(QDir().mkpath(own + QStringLiteral("/blocked")));
            // The failure must reach the caller. A reset that went on without noticing would erase
            // the state file while the two changes were known nowhere else.
            QVERIFY_THROWS_EXCEPTION(std::exception, Async::waitFor(m_a->engine().prepareForReset(true)));
            QVERIFY(QDir(own).removeRecursively());
        }
        // This must succeed before anything is erased: from here on the published file is the only
        // sync record of the deletion and the rename.
        Async::waitFor(m_a->engine().prepareForReset(true));
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        m_a->sync.engine.reset();
        m_a->store.reset();
        // What the settings level erases of the sync.
        QVERIFY(QFile::remove(stateFile));
        // Without its identifier A comes back as a new computer, and the file it published before
        // is read like that of any other. The changes have to be taken from there.
        QVERIFY(m_a->preferences.remove(QStringLiteral("cloudPeer")));
        QVERIFY(m_a->preferences.set(QStringLiteral("cloudEnabled"), false));

        m_a->makeStore();
        m_a->sync.make(m_a->preferences, stateFile);
        CONNECT(m_a, shared());
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed")});
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed")});
    }

    // A folder an earlier version let the user choose, gone since: passes
    // go on without it.
    void legacyFolderThatCannotBeListed()
    {
        m_a->preferences.set(QStringLiteral("cloudFolderBookmark"), m_xdg->root() + QStringLiteral("/gone"));
        // The machine's engine was built before this preference existed, so it is made again to
        // start with the setting in place.
        m_a->sync.make(m_a->preferences, m_a->root + QStringLiteral("/data/sync-state.json"));
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("talk")});
    }

    void failedAnswerBubbleNeverReturns()
    {
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("t"), {chat("user", QStringLiteral("q"), 1), chat("assistant", QString(), 2)});
        // The empty bubble is published on purpose: it now exists in A's own file and could come
        // back from there.
        m_a->pass(); // the answer in progress travels with its empty bubble
        const QUuid id = m_a->find(QStringLiteral("t"))->id;
        // The failed answer is taken away on A alone. As messages of two versions are united, an
        // old copy of the file could put the bubble back.
        m_a->store->updateConversation(id, [](Conversation &c) { c.messages.removeLast(); });
        m_a->store->save();
        m_a->store->waitForSaves();
        m_a->pass(); // reads its own older file back
        // A second pass after the first one has published the shorter conversation, in case the
        // bubble should return one turn later.
        m_a->pass();
        QCOMPARE(texts(*m_a->find(QStringLiteral("t"))), QStringList{QStringLiteral("q")});
    }

    void tornFileIsReportedThenMerged()
    {
        CONNECT(m_a, shared());
        Conversation c;
        c.title = QStringLiteral("from C");
        SyncEnvelope envelope;
        envelope.records = {SyncRecord(QStringLiteral("conversation"), RecordJson::uuidText(c.id), 5,
                                       QStringLiteral("C"), SyncCodec::encode(c))};
        // The file is encoded once and then written twice, first half of it and then all of it, so
        // the only difference between the two passes is that the copy was completed.
        const QByteArray whole = SyncCodec::encode(envelope);
        const QString path = stateFolder() + QStringLiteral("/zefra-state-C.json");
        SyncFiles::write(whole.left(whole.size() / 2), path);
        m_a->pass();
        // A damaged file does not make the pass fail. The success is told and the file is named
        // after it, while nothing of its content reaches the library.
        QCOMPARE(m_a->engine().status(),
                 std::optional(QStringLiteral("Données mises à jour dans le dossier de synchronisation. "
                                              "Fichiers illisibles ignorés : zefra-state-C.json.")));
        QVERIFY(!m_a->find(QStringLiteral("from C")));
        SyncFiles::write(whole, path);
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        QVERIFY(m_a->find(QStringLiteral("from C")));
    }

    // Files of the sync folder that brought nothing are named, three at most.
    void unreadableFilesAreNamed_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("shown");
        QTest::newRow("one") << QStringList{QStringLiteral("zefra-state-X.json")}
                             << QStringLiteral("zefra-state-X.json");
        QTest::newRow("three") << QStringList{QStringLiteral("zefra-state-c.json"),
                                              QStringLiteral("zefra-state-a.json"),
                                              QStringLiteral("zefra-state-b.json")}
                               << QStringLiteral("zefra-state-a.json, zefra-state-b.json, zefra-state-c.json");
        QTest::newRow("four") << QStringList{QStringLiteral("zefra-state-4.json"), QStringLiteral("zefra-state-3.json"),
                                             QStringLiteral("zefra-state-2.json"), QStringLiteral("zefra-state-1.json")}
                              << QStringLiteral(
                                     "zefra-state-1.json, zefra-state-2.json, zefra-state-3.json et 1 autre");
        QStringList five;
        for (int n = 5; n >= 1; --n)
            five.append(QStringLiteral("zefra-state-%1.json").arg(n));
        QTest::newRow("five") << five
                              << QStringLiteral(
                                     "zefra-state-1.json, zefra-state-2.json, zefra-state-3.json et 2 autres");
    }
    void unreadableFilesAreNamed()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, shown);
        CONNECT(m_a, shared());
        // The content breaks off inside the list of records, so it cannot be decoded. The files go
        // in after CONNECT and are all met in the same pass.
        for (const QString &name : std::as_const(names))
            SyncFiles::write(QByteArray("{\"records\":["), stateFolder() + QLatin1Char('/') + name);
        m_a->pass();
        QCOMPARE(m_a->engine().status(),
                 std::optional(okText + QStringLiteral(" Fichiers illisibles ignorés : ") + shown + QLatin1Char('.')));
    }

    void fileOverTheCapIsNotWritten()
    {
        CONNECT(m_a, shared());
        m_a->pass();
        const QString own = stateFolder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer());
        const QByteArray before = SyncFiles::read(own);
        m_a->add(QStringLiteral("a long title that makes the file grow past the lowered cap"));
        // The cap leaves room for 10 more bytes than the current file, less than the new title
        // alone needs, so the next version of the file must exceed it.
        SyncFiles::setMaximumSizeForTesting(before.size() + 10);
        m_a->pass();
        // Just the beginning is compared, because the rest of the sentence depends on sizes.
        QVERIFY(m_a->engine().status().value_or(QString()).startsWith(
            QStringLiteral("Le fichier de synchronisation de cet ordinateur atteindrait")));
        QCOMPARE(SyncFiles::read(own), before);
    }

    // The library restored from a backup older than the sync state, with
    // this computer's own file past the cap: the failing pass changes
    // nothing; once the cap allows it, the library is brought up to date.
    void passOverTheCapChangesNothing()
    {
        CONNECT(m_a, shared());
        const QString library = m_a->root + QStringLiteral("/data/library.json");
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        const auto bytesOf = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        m_a->pass();
        m_a->store->waitForSaves();
        // This copy of the library dates from before "one" and "two", while the state file and the
        // published file will know both.
        const QByteArray backup = bytesOf(library);
        m_a->add(QStringLiteral("one"));
        m_a->add(QStringLiteral("two"));
        m_a->pass();
        const QString own = stateFolder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer());
        const QByteArray published = SyncFiles::read(own);

        m_a->sync.engine.reset();
        m_a->store.reset();
        // The older library goes in while no store is running. To the engine started next, both
        // conversations seem to have disappeared from this computer.
        SyncFiles::write(backup, library);
        m_a->makeStore();
        m_a->sync.make(m_a->preferences, stateFile);
        CONNECT(m_a, shared());
        QCOMPARE(m_a->titles(), QStringList());
        // Flushing first makes the bytes on disk final. A write still due from the start would
        // otherwise look like a change made by the failing pass.
        m_a->engine().flushStateFile();
        const QByteArray state = bytesOf(stateFile);
        const QList<SyncRecord> records = m_a->engine().records();

        // One byte less than the file A last published, which holds both conversations. Publishing
        // that content again is thus just over the cap.
        SyncFiles::setMaximumSizeForTesting(published.size() - 1);
        m_a->pass();
        const QString status = m_a->engine().status().value_or(QString());
        QVERIFY2(status.startsWith(QStringLiteral("Le fichier de synchronisation de cet ordinateur atteindrait")),
                 qPrintable(status));
        // The status must give the cap in millions of bytes with one decimal and a French comma: a
        // cap of 2,540,000 bytes would read "2,5".
        QVERIFY2(status.contains(QString::number(double(published.size() - 1) / 1e6, 'f', 1)
                                     .replace(QLatin1Char('.'), QLatin1Char(','))),
                 qPrintable(status));
        m_a->store->waitForSaves();
        m_a->engine().flushStateFile();
        // Library, state file, records in memory and published file are each compared with what
        // they were. If just one had moved on, a later pass could take the missing conversations
        // for deletions.
        QCOMPARE(m_a->titles(), QStringList());
        QCOMPARE(bytesOf(library), backup);
        QCOMPARE(bytesOf(stateFile), state);
        QCOMPARE(m_a->engine().records(), records);
        QCOMPARE(bytesOf(own), published);

        SyncFiles::setMaximumSizeForTesting(0);
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        // The two conversations return: their absence from the restored library is not treated as
        // a deletion made here.
        QCOMPARE(m_a->titles(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    }

    // A state file over the cap at start (the cap lowered while the
    // application was closed): sync starts again from the library, an edit
    // made meanwhile on the other computer holds, and the state file is
    // replaced by a smaller one.
    void stateFileOverTheCapAtStart()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("keep"));
        // The long message makes the state file larger than 40,000 bytes, and it is this
        // conversation that B deletes. The file written later is therefore much smaller.
        m_a->add(QStringLiteral("big"), {chat("user", QString(40000, QLatin1Char('x')), 1)});
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("big"), QStringLiteral("keep")}));

        m_a->sync.engine.reset();
        m_a->store.reset();
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        const qint64 oversized = QFileInfo(stateFile).size();
        QVERIFY(oversized > 40000);

        // While A is closed, B renames one conversation and deletes the other. A will start
        // without its state file's knowledge and must not overrule either change.
        m_b->store->updateConversation(m_b->find(QStringLiteral("keep"))->id,
                                       [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        QList<Conversation> left;
        for (const Conversation &c : m_b->store->conversations()) {
            if (c.title != QLatin1String("big"))
                left.append(c);
        }
        m_b->store->setConversations(left);
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        // One byte below the size of the existing file, so the file is over the cap when the new
        // engine looks at it.
        SyncFiles::setMaximumSizeForTesting(oversized - 1);
        m_a->makeStore();
        m_a->sync.make(m_a->preferences, stateFile);
        CONNECT(m_a, shared());
        // The notice is there before any pass has run, so it comes from the start itself.
        const QString notice = m_a->engine().status().value_or(QString());
        QVERIFY2(notice.startsWith(QStringLiteral("Le fichier d’état de la synchronisation pesait")),
                 qPrintable(notice));
        m_a->pass();
        // The status may go on after the success sentence in this pass, so the beginning is
        // compared. The pass after it must show the sentence alone.
        QVERIFY2(m_a->engine().status().value_or(QString()).startsWith(okText),
                 qPrintable(m_a->engine().status().value_or(QString())));
        m_b->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by B")});

        m_a->engine().flushStateFile();
        const qint64 replaced = QFileInfo(stateFile).size();
        // Below the cap, so the next start can read the file. Otherwise each start would begin
        // again from the library.
        QVERIFY2(replaced < oversized - 1, qPrintable(QString::number(replaced)));
        m_a->add(QStringLiteral("after"));
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        QCOMPARE(m_b->titles(), (QStringList{QStringLiteral("after"), QStringLiteral("renamed by B")}));
    }

    // A state file that would pass the cap is not written: the one on disk
    // stays, and the pass says why.
    void stateFileOverTheCapIsNotWritten()
    {
        CONNECT(m_a, shared());
        m_a->add(QStringLiteral("small"));
        m_a->pass();
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        m_a->engine().flushStateFile();
        QFile file(stateFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        // Usage is left out of this computer's file, not out of the state file.
        m_a->engine().setIncludeUsage(false);
        // Two hundred events need far more than the 1000 bytes of room left by the cap set below.
        // The usage switch is off at this point, so the growth is in the state file.
        for (int n = 0; n < 200; ++n)
            m_a->sync.usage.append(SyncComputer::usageEvent(n));
        SyncFiles::setMaximumSizeForTesting(before.size() + 1000);
        // The notice makes the engine take in the new events without a pass, so the refusal to
        // write is first checked apart from any pass.
        DataChangedNotifier::post();
        m_a->engine().flushStateFile();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();
        m_a->pass();
        const QString status = m_a->engine().status().value_or(QString());
        QVERIFY2(status.startsWith(QStringLiteral("Le fichier de synchronisation de cet ordinateur atteindrait")),
                 qPrintable(status));
        m_a->engine().flushStateFile();
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file on disk still has its old content after the pass as well. An older complete
        // state is kept in preference to none or to half of one.
        QCOMPARE(file.readAll(), before);
    }

    // A pass that cannot write this computer's file changes nothing here;
    // once the file can be written again, both computers converge.
    void passThatCannotPublishChangesNothing()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        const QString library = m_a->root + QStringLiteral("/data/library.json");
        const QString stateFile = m_a->root + QStringLiteral("/data/sync-state.json");
        const auto bytesOf = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        const QUuid id = m_b->find(QStringLiteral("talk"))->id;
        m_b->store->updateConversation(id, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        // B's rename is in the folder and waiting, so A's failing pass has something to receive.
        // Without it, a library left unchanged would prove little.
        m_b->pass();

        // A's own file in the sync folder: a folder stands in its place.
        const QString own = stateFolder() + QLatin1Char('/') + SyncFiles::fileName(m_a->engine().peer());
        QVERIFY(QFile::remove(own));
        QVERIFY(QDir().mkpath(own + QStringLiteral("/blocked")));
        // Both writers are brought to rest before the bytes are read, so a later difference can
        // only come from the pass.
        m_a->store->waitForSaves();
        m_a->engine().flushStateFile();
        const QByteArray libraryBefore = bytesOf(library);
        const QByteArray stateBefore = bytesOf(stateFile);
        const QList<SyncRecord> records = m_a->engine().records();
        m_a->pass();
        // The status is only required not to tell a success, as its wording depends on the write
        // error.
        QVERIFY(m_a->engine().status() != std::optional(okText));
        m_a->store->waitForSaves();
        m_a->engine().flushStateFile();
        // A still shows "talk": the rename it read in this pass must not be applied as long as A
        // cannot publish its own file.
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("talk")});
        QCOMPARE(bytesOf(library), libraryBefore);
        QCOMPARE(bytesOf(stateFile), stateBefore);
        QCOMPARE(m_a->engine().records(), records);

        QVERIFY(QDir(own).removeRecursively());
        // The same pass is tried again with the obstacle gone. The rename now arrives, which shows
        // that the failed attempt did not mark it as already received.
        m_a->pass();
        QCOMPARE(m_a->engine().status(), std::optional(okText));
        m_b->pass();
        QCOMPARE(m_a->titles(), QStringList{QStringLiteral("renamed by B")});
        QCOMPARE(m_b->titles(), QStringList{QStringLiteral("renamed by B")});
        QVERIFY(QFile::exists(own));
    }

    // An edit made while a pass publishes, before any save of it, is kept
    // by the rebuild and reaches the other computer.
    void editDuringThePassIsKept()
    {
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("mine"));
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        const QUuid talk = m_b->find(QStringLiteral("talk"))->id;
        m_b->store->updateConversation(talk, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        const QUuid mine = m_a->find(QStringLiteral("mine"))->id;
        bool edited = false;
        // The observer is told each step by name and acts at "measure", once: the flag keeps a
        // second report of the step from editing again. The rename is not saved, so it is in the
        // store's memory alone.
        m_a->engine().setStepObserverForTesting([&](const char *step, qint64) {
            if (edited || qstrcmp(step, "measure") != 0)
                return;
            edited = true;
            m_a->store->updateConversation(mine, [](Conversation &c) { c.title = QStringLiteral("edited by A"); });
        });
        m_a->pass();
        // The observer refers to locals of this test, so it is removed before they go out of
        // scope.
        m_a->engine().setStepObserverForTesting({});
        QVERIFY(edited);
        const QStringList both{QStringLiteral("edited by A"), QStringLiteral("renamed by B")};
        // Both changes must be there after this very pass: B's rename brought in by the rebuild,
        // and A's edit not replaced by the version the pass started from.
        QCOMPARE(m_a->titles(), both);
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_a->titles(), both);
        QCOMPARE(m_b->titles(), both);
    }

    // Each row names the edit made while the rebuild is held and the titles both computers must
    // end with. In the second row both renamed the same conversation, and A's edit, being the
    // later one, wins.
    void editDuringTheRebuildIsKept_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("another conversation")
            << QStringLiteral("rename mine") << QStringList{QStringLiteral("edited by A"), QStringLiteral("renamed by B")};
        QTest::newRow("the conversation received")
            << QStringLiteral("rename talk") << QStringList{QStringLiteral("edited by A"), QStringLiteral("mine")};
        QTest::newRow("deleted") << QStringLiteral("delete mine") << QStringList{QStringLiteral("renamed by B")};
        QTest::newRow("added") << QStringLiteral("add")
                               << QStringList{QStringLiteral("mine"), QStringLiteral("new by A"),
                                              QStringLiteral("renamed by B")};
    }

    void editDuringTheRebuildIsKept()
    {
        // The library is rebuilt from the merged records on a worker while the
        // interface thread goes on: an edit made then is neither lost nor
        // overwritten, and leaves with the next pass.
        QFETCH(QString, edit);
        QFETCH(QStringList, expected);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        m_a->add(QStringLiteral("mine"));
        m_a->add(QStringLiteral("talk"));
        m_a->pass();
        m_b->pass();
        const QUuid talk = m_b->find(QStringLiteral("talk"))->id;
        m_b->store->updateConversation(talk, [](Conversation &c) { c.title = QStringLiteral("renamed by B"); });
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        // B's rename has been read by now and is being built into a new library, while the store
        // still shows the old one. This is the narrowest moment for an edit to be lost.
        passHeldAtTheRebuild(*m_a, [&] {
            const QUuid mine = m_a->find(QStringLiteral("mine"))->id;
            if (edit == QLatin1String("rename mine")) {
                m_a->store->updateConversation(mine,
                                               [](Conversation &c) { c.title = QStringLiteral("edited by A"); });
            } else if (edit == QLatin1String("rename talk")) {
                m_a->store->updateConversation(talk,
                                               [](Conversation &c) { c.title = QStringLiteral("edited by A"); });
            } else if (edit == QLatin1String("delete mine")) {
                // Deleting is done by setting a list without the conversation. The rebuild knows
                // it still, so putting its result in blindly would bring the conversation back.
                QList<Conversation> left = m_a->store->conversations();
                left.removeIf([&](const Conversation &c) { return c.id == mine; });
                m_a->store->setConversations(left);
            } else {
                Conversation c;
                c.title = QStringLiteral("new by A");
                QList<Conversation> all = m_a->store->conversations();
                all.prepend(c);
                m_a->store->setConversations(all);
            }
            // The notice lets the engine take in the edit while the rebuild still runs, as it
            // would in normal use.
            DataChangedNotifier::post();
        });
        // A check that fails inside the helper leaves the helper only. Without this return the
        // test would go on with a pass that may not have ended.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_a->titles(), expected);
        QCOMPARE(m_a->engine().status(), std::optional<QString>(okText));
        // A sends its edit, B takes it and publishes, and A reads B's file. The titles must not
        // change on the way back.
        m_a->pass();
        m_b->pass();
        m_a->pass();
        QCOMPARE(m_a->titles(), expected);
        QCOMPARE(m_b->titles(), expected);
    }

    void passChangingAFewKeepsTheOthers_data()
    {
        QTest::addColumn<bool>("editMeanwhile");
        QTest::newRow("nothing meanwhile") << false;
        QTest::newRow("an edit meanwhile") << true;
    }

    void passChangingAFewKeepsTheOthers()
    {
        // Of many conversations, the pass replaces only those the other
        // computer changed: the others keep their very records, the store
        // names only the changed ones, and an edit made here while the
        // rebuild ran stays.
        QFETCH(bool, editMeanwhile);
        CONNECT(m_a, shared());
        CONNECT(m_b, shared());
        QList<Conversation> many = m_a->store->conversations();
        for (int i = 0; i < 40; ++i) {
            Conversation c;
            // The number is padded to two digits, so 3 gives "c03". The titles sort in the order
            // of the loop and none is the beginning of another.
            c.title = QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0'));
            c.updated = 1000 + i;
            c.messages = {chat("user", QStringLiteral("question %1").arg(i), 1000 + i),
                          chat("assistant", QStringLiteral("réponse %1").arg(i), 1000 + i)};
            many.append(c);
        }
        m_a->store->setConversations(many);
        m_a->store->save();
        m_a->store->waitForSaves();
        // After these three passes both computers and both files agree, so the next pass of A has
        // to deal with B's changes and nothing left over.
        m_a->pass();
        m_b->pass();
        m_a->pass();

        QSet<QUuid> changed;
        const auto onB = [&](const QString &title) { return m_b->find(title)->id; };
        // The identifiers are collected before each change, since onB() finds by title and "c03"
        // is no longer there once it is renamed.
        changed.insert(onB(QStringLiteral("c03")));
        m_b->store->updateConversation(onB(QStringLiteral("c03")),
                                       [](Conversation &c) { c.title = QStringLiteral("c03 renamed by B"); });
        changed.insert(onB(QStringLiteral("c05")));
        m_b->store->updateConversation(onB(QStringLiteral("c05")), [](Conversation &c) {
            // This conversation gets a third message and keeps its title, so a change that shows
            // only in its content is covered as well.
            c.messages.append(chat("user", QStringLiteral("encore"), 5000));
            c.updated = 5000;
        });
        const QUuid deleted = onB(QStringLiteral("c07"));
        changed.insert(deleted);
        QList<Conversation> left = m_b->store->conversations();
        left.removeIf([&](const Conversation &c) { return c.id == deleted; });
        Conversation added;
        added.title = QStringLiteral("new by B");
        changed.insert(added.id);
        left.prepend(added);
        m_b->store->setConversations(left);
        m_b->store->save();
        m_b->store->waitForSaves();
        m_b->pass();

        // The copy shares its message lists with the store, as Qt's lists do until one side is
        // modified. That sharing is what the comparison below relies on.
        const QList<Conversation> before = m_a->store->conversations();
        // Marks the point from which the store is asked for its changes, so what happened before
        // this pass does not count.
        const quint64 generation = m_a->store->generation();
        passHeldAtTheRebuild(*m_a, [&] {
            if (!editMeanwhile)
                return;
            const QUuid mine = m_a->find(QStringLiteral("c10"))->id;
            changed.insert(mine);
            m_a->store->updateConversation(mine, [](Conversation &c) { c.title = QStringLiteral("c10 edited by A"); });
            DataChangedNotifier::post();
        });
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(m_a->engine().status(), std::optional<QString>(okText));

        const AssistantStore::Changes changes = m_a->store->changesSince(generation);
        QVERIFY(!changes.everything);
        // The set must match exactly: "c03", "c05", "c07" and the new conversation, and "c10" in
        // the row with an edit. One more would mean needless work for whoever follows the store;
        // one less, a change nobody hears of.
        QCOMPARE(changes.conversations, changed);
        QHash<QUuid, const Conversation *> now;
        for (const Conversation &c : m_a->store->conversations())
            now.insert(c.id, &c);
        // One of the 40 was deleted and one was added, so the number is the same as before.
        QCOMPARE(now.size(), before.size());
        for (const Conversation &c : before) {
            if (changed.contains(c.id))
                continue;
            const Conversation *kept = now.value(c.id);
            QVERIFY2(kept, qPrintable(c.title));
            // Equal content is not enough here. The list must still be the same shared memory,
            // which shows that an untouched conversation was kept and not rebuilt from its record.
            QVERIFY2(kept->messages.isSharedWith(c.messages), qPrintable(c.title));
        }
        QVERIFY(!now.contains(deleted));
        QVERIFY(m_a->find(QStringLiteral("new by B")));
        QVERIFY(m_a->find(QStringLiteral("c03 renamed by B")));
        QCOMPARE(m_a->find(QStringLiteral("c05"))->messages.size(), 3);
        QCOMPARE(m_a->find(QStringLiteral("c10 edited by A")) != nullptr, editMeanwhile);

        // One more turn on each side brings A's edit to B, after which the titles must agree.
        m_a->pass();
        m_b->pass();
        QCOMPARE(m_b->titles(), m_a->titles());
    }

    void manualPassOfflineDoesNothing()
    {
        CONNECT(m_a, shared());
        m_a->sync.reachability->report(false);
        // The report of being offline is handled later, so the test waits for it; a pass started
        // earlier might still go through.
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->sync.network.online(), 10000);
        m_a->engine().setEnabled(true); // shows the waiting sentence
        // The waiting sentence is taken as it stands and not spelled out, because what matters is
        // that a manual pass leaves it there.
        const auto status = m_a->engine().status();
        m_a->pass();
        QCOMPARE(m_a->engine().status(), status);
        // An empty time shows that the pass did not count as a success, which an unchanged
        // sentence alone would not prove.
        QVERIFY(!m_a->engine().lastSuccessfulSync());
    }
};

// Runs with a core application and no window system. The event loop is still needed, because
// passes, saves and the waiting checks all depend on it.
QTEST_GUILESS_MAIN(SyncPassTest)
#include "SyncPassTest.moc"
