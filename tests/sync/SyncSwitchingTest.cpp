// Switching the sync on and off, the set-up of the folder, the network and
// folder changes, the attempt loop and the preparation for a reset.

#include "tests/store/StoreFixture.h"
#include "tests/sync/SyncComputer.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// The expected texts are compared whole with the engine's status(), so a change of wording, accent
// or typographic apostrophe there fails the tests.
const QString waiting = QStringLiteral("En attente du réseau. La synchronisation reprendra automatiquement.");
const QString noFolder = QStringLiteral("Choisissez d’abord un dossier de synchronisation.");
const QString folderChanged =
    QStringLiteral("Le dossier de synchronisation a changé. Réactivez la synchronisation pour le dossier souhaité.");

// A sync folder reader that never returns until released.
struct Gate {
    // Guards open alone; entered is atomic, so a test can poll it without taking the lock.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> entered{0};

    // The caller is counted before it blocks, so a test that sees entered reach a number knows
    // that many threads have arrived. The predicate absorbs spurious wake-ups and lets a caller
    // that comes after release() pass straight through.
    SyncFiles::Fetched wait()
    {
        ++entered;
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
        return {};
    }
    void release()
    {
        {
            // Set under the lock, so that a waiter which has just found the gate shut cannot miss
            // the notification before it sleeps. The gate is never shut again.
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

} // namespace

// Each test drives the conditions around the engine through m_pc (network report, chosen folder,
// clock) and then reads the engine's public state. Everything is built anew by init(), so no
// switch or preference carries over from one test to the next.
class SyncSwitchingTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> m_fixture;
    // Passed to attach() as a raw pointer, so it has to live longer than m_pc.
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<SyncComputer> m_pc;
    // A network watched from its first need; outlives the engine.
    std::unique_ptr<ZefraNetwork> m_lazyNetwork;

    QString chosen() const { return m_fixture->xdg.root() + QStringLiteral("/shared"); }
    // Looked up on each call, because some tests replace m_pc or its engine; a reference kept
    // across such a step would dangle.
    FolderSync &engine() { return *m_pc->engine; }

    // Runs the event loop until the report has come through. reported() is asked as well, so that
    // the value compared stems from a report and not from a starting state.
    void online(bool on)
    {
        m_pc->reachability->report(on);
        QTRY_VERIFY_WITH_TIMEOUT(m_pc->network.reported() && m_pc->network.online() == on, 10000);
    }
    // Passing std::nullopt takes the choice away. One round of events lets queued reactions to the
    // change run before the test goes on.
    void chooseFolder(std::optional<QString> path)
    {
        m_pc->folder.choose(std::move(path));
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    // The folder exists and is chosen before attach(), so a test starts with a usable folder, the
    // engine off and no network report made yet.
    void init()
    {
        m_fixture = std::make_unique<StoreFixture>();
        m_fixture->markMigrated();
        QDir().mkpath(chosen());
        m_store = m_fixture->makeStore();
        m_pc = std::make_unique<SyncComputer>(m_fixture->preferences(),
                                              m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        chooseFolder(chosen());
        m_pc->attach(m_store.get());
    }
    void cleanup()
    {
        // A lookup stopped by hold() has to be let go before its owner is destroyed. m_pc is null
        // here when the test itself has reset it.
        if (m_pc)
            m_pc->folder.release();
        // The engine goes first, then the network and the store it was given. Plain member
        // destruction would take m_lazyNetwork before m_pc.
        m_pc.reset();
        m_lazyNetwork.reset();
        m_store.reset();
        // Lets the cancelled loops and set-ups wind down.
        QTest::qWait(100);
        m_fixture.reset();
    }

    // The switch is stored as on at once, although the set-up cannot start until the network is
    // back.
    void switchedOnWhileOfflineWaits()
    {
        online(false);
        engine().setEnabled(true);
        QVERIFY(engine().enabled());
        QCOMPARE(engine().status(), std::optional(waiting));
        QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudEnabled")), std::optional(true));
        online(true); // the missing folder leads to a set-up
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        QVERIFY(!engine().connecting());
        QVERIFY(!engine().status());
        QVERIFY(!engine().lastSuccessfulSync()); // no pass before the cadence says so
    }

    // The network is watched only once the engine needs it, and a switch
    // made before its first report waits for the report, not saying offline.
    void theNetworkIsWatchedOnceNeeded_data()
    {
        QTest::addColumn<bool>("folderFirst");
        QTest::newRow("switched on") << false;
        QTest::newRow("a folder chosen, then switched on") << true;
    }
    void theNetworkIsWatchedOnceNeeded()
    {
        QFETCH(bool, folderFirst);
        // Points into the object owned by the network, and stays null until the maker has run;
        // made tells how often that happened.
        SettableNetworkReachability *source = nullptr;
        int made = 0;
        m_lazyNetwork = std::make_unique<ZefraNetwork>(ZefraNetwork::SourceMaker([&] {
            ++made;
            auto reachability = std::make_unique<SettableNetworkReachability>();
            source = reachability.get();
            return reachability;
        }));
        // Choosing a folder already counts as needing the network, so the choice is removed before
        // the new engine is made. Otherwise made would not be 0 below.
        chooseFolder(std::nullopt);
        m_pc->otherNetwork = m_lazyNetwork.get();
        m_pc->make(m_fixture->preferences(), m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        m_pc->attach(m_store.get());
        QCOMPARE(made, 0);
        if (folderFirst) {
            chooseFolder(chosen());
            QCOMPARE(made, 1);
        }
        engine().setEnabled(true);
        QCOMPARE(made, 1);
        QVERIFY(engine().enabled());
        QCOMPARE(engine().status(), std::optional<QString>());
        // On the report, the set-up runs: it finds the folder, or finds
        // none chosen and switches the engine off again.
        source->report(true);
        // Either outcome ends the wait: a folder in the row that chose one, a status in the other.
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder() || engine().status(), 20000);
        QVERIFY(!engine().connecting());
        QCOMPARE(engine().folder().has_value(), folderFirst);
        QCOMPARE(engine().enabled(), folderFirst);
        QCOMPARE(engine().status(), folderFirst ? std::optional<QString>() : std::optional(noFolder));
        QCOMPARE(made, 1);
    }

    // Here the set-up itself ends in failure: the engine switches itself off and stores that, so
    // the preference reads false and not true as after a switch made offline.
    void noFolderChosen()
    {
        chooseFolder(std::nullopt);
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(!engine().connecting(), 20000);
        QVERIFY(!engine().enabled());
        QCOMPARE(engine().status(), std::optional(noFolder));
        QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudEnabled")), std::optional(false));
    }

    // Switching off ends the connecting state at once, without waiting for the held lookup. The
    // failure that lookup brings later belongs to an abandoned set-up and must not appear as a
    // status.
    void switchedOffWhileConnecting()
    {
        online(true);
        m_pc->folder.hold();
        engine().setEnabled(true);
        QVERIFY(engine().connecting());
        engine().setEnabled(false);
        QVERIFY(!engine().connecting());
        m_pc->folder.failWith(QStringLiteral("introuvable"));
        m_pc->folder.release();
        QTest::qWait(0);
        // The lookup must really have run before the last checks, or they would pass without
        // testing the late failure.
        QTRY_COMPARE_WITH_TIMEOUT(m_pc->folder.lookups(), 1, 10000);
        QCoreApplication::processEvents();
        QVERIFY(!engine().enabled());
        QVERIFY(!engine().status());
    }

    void ownerGoneWhileTheLookupWaits()
    {
        // Every worker of the pool busy: the folder lookup waits for one, and
        // runs only after its engine and folder layer are gone.
        QThreadPool &pool = BackgroundPool::shared();
        // Shared by the tasks, so that it lives until the last worker has left it.
        auto gate = std::make_shared<Gate>();
        const int workers = pool.maxThreadCount();
        for (int i = 0; i < workers; ++i)
            pool.start([gate] { gate->wait(); });
        // With even one worker still free, the lookup could run before its owner is gone.
        QTRY_COMPARE_WITH_TIMEOUT(gate->entered.load(), workers, 10000);
        online(true);
        engine().setEnabled(true);
        QVERIFY(engine().connecting());
        m_pc.reset();
        gate->release();
        pool.waitForDone();
        QTest::qWait(0);
        // The queued lookup still did its work after the engine was destroyed: the state folder
        // was created.
        QVERIFY(QFileInfo(chosen() + QStringLiteral("/ZefraState")).isDir());
    }

    // The second call arrives while the first set-up is held. The failure must still leave a
    // settled state: not connecting, off, and with the lookup's own message.
    void switchedOnTwice()
    {
        online(true);
        m_pc->folder.hold();
        engine().setEnabled(true);
        engine().setEnabled(true);
        m_pc->folder.failWith(QStringLiteral("introuvable"));
        m_pc->folder.release();
        QTRY_VERIFY_WITH_TIMEOUT(!engine().connecting(), 20000);
        QCOMPARE(engine().status(), std::optional(QStringLiteral("introuvable")));
        QVERIFY(!engine().enabled());
    }

    void offlineAndBackAfterTheAttemptWasDue()
    {
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        online(false);
        QCOMPARE(engine().status(), std::optional(waiting));
        // The clock is moved by hand, so the attempt is overdue without a real wait; coming back
        // online then leads to a pass.
        m_pc->continuous += 700s; // the attempt fell due while offline
        online(true);
        QVERIFY(!engine().status());
        QTRY_VERIFY_WITH_TIMEOUT(engine().lastSuccessfulSync().has_value(), 30000);
    }

    // The counterpart without the clock step: a short break keeps the folder found and starts no
    // pass early.
    void offlineAndBackBeforeTheAttempt()
    {
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        online(false);
        online(true);
        QVERIFY(!engine().status());
        QVERIFY(engine().folder().has_value());
        QVERIFY(!engine().lastSuccessfulSync());
    }

    void folderChangedWhileRunning()
    {
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        // This other folder is never created; the change of choice alone makes the engine drop its
        // folder and switch off.
        chooseFolder(chosen() + QStringLiteral("-other"));
        QTRY_VERIFY_WITH_TIMEOUT(!engine().enabled(), 10000);
        QVERIFY(!engine().folder());
        QCOMPARE(engine().status(), std::optional(folderChanged));
    }

    // The folder found by the first set-up is kept while the engine is off, so the lookup count
    // stays the same and connecting() is false right after the switch.
    void offAndOnAgainNeedsNoSetUp()
    {
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        const int lookups = m_pc->folder.lookups();
        engine().setEnabled(false);
        engine().setEnabled(true);
        QVERIFY(!engine().connecting());
        QCOMPARE(m_pc->folder.lookups(), lookups);
    }

    void attachTwiceChangesNothing()
    {
        // Created after init() has attached the store once, so it counts the signals of the second
        // call alone.
        QSignalSpy changes(&engine(), &FolderSync::changed);
        m_pc->attach(m_store.get());
        QCOMPARE(changes.size(), 0);
    }

    void prepareForResetReturnsTheFolders()
    {
        // Stored before make(), so that the new engine finds it. The path comes back as the second
        // folder, after the state folder inside the chosen one.
        m_fixture->preferences().set(QStringLiteral("cloudFolderBookmark"), m_fixture->xdg.root());
        m_pc->make(m_fixture->preferences(), m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        m_pc->attach(m_store.get());
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        const QStringList folders = Async::waitFor(engine().prepareForReset());
        QCOMPARE(folders, (QStringList{chosen() + QStringLiteral("/ZefraState"), m_fixture->xdg.root()}));
        QVERIFY(!engine().enabled());
        QVERIFY(engine().applying());
    }

    void prepareForResetWithAPassThatNeverEnds()
    {
        auto gate = std::make_shared<Gate>();
        // Reset by hand, because the assignment below would build the new object while the old one
        // still existed, both on the same state file.
        m_pc.reset();
        m_pc = std::make_unique<SyncComputer>(m_fixture->preferences(),
                                              m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        // Rebuilt with a reader that holds the pass.
        {
            FolderSync::Environment environment;
            environment.preferences = &m_fixture->preferences();
            environment.stateFile = m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json");
            environment.folder = &m_pc->folder;
            environment.network = &m_pc->network;
            environment.usageEvents = [] { return QList<UsageEvent>(); };
            environment.mergeUsage = [](const QList<QJsonObject> &) {};
            // The reader ignores its cancellation token, so switching off cannot end the pass; it
            // stays in the gate until release().
            environment.fetch = [gate](const QString &, const Cancellation::Token &, qint64) { return gate->wait(); };
            m_pc->engine = std::make_unique<FolderSync>(std::move(environment));
        }
        chooseFolder(chosen());
        m_pc->attach(m_store.get());
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        Async::detach(engine().synchronize());
        QTRY_COMPARE_WITH_TIMEOUT(gate->entered.load(), 1, 10000);
        QVERIFY(engine().busy());
        // Shortened so that the preparation gives up after 200 ms while the gate is still shut.
        engine().setResetDeadlineForTesting(200ms);
        try {
            Async::waitFor(engine().prepareForReset());
            QFAIL("the reset preparation did not wait for the pass");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), QStringLiteral("La synchronisation est encore occupée. Veuillez réessayer."));
        }
        // The preparation failed, yet the switch-off it made remains and is stored.
        QVERIFY(!engine().enabled());
        QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudEnabled")), std::optional(false));
        // Opened before the test ends, so that the pass can finish and busy() falls back to false.
        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(!engine().busy(), 20000);
    }
};

// The tests need an event loop but no windows, so a core application without a display is enough.
QTEST_GUILESS_MAIN(SyncSwitchingTest)
#include "SyncSwitchingTest.moc"
