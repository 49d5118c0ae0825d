// The two reset levels end to end: the order of the steps, what stays and
// what goes on disk, in the keychain and in the sync folder, the refusals
// before anything stops, and a reset that stops half-way and is run again.

#include "tests/store/StoreFixture.h"
#include "tests/sync/SyncComputer.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/sync/ZefraResetFiles.h"
#include "Tavrel/sync/ZefraReset.h"
#include "Tavrel/sync/widgets/ResetPreferencesView.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Arrives behind the incomplete-reset prefix, because the keychain is reached after the store has
// paused.
const QString keychainRefused = QStringLiteral(
    "Le trousseau de clés a refusé la suppression d’une connexion. Réessayez après l’avoir déverrouillé.");
// The failures tested after the pause start with this sentence and end with their cause, so the
// tests compare the prefix plus the cause as one string.
const QString incomplete = QStringLiteral("Réinitialisation incomplète. Tavrel reste en pause pour ne pas recréer "
                                          "les données effacées. Réessayez, ou quittez l’application. Détail : ");
// Comes without the prefix above, because this refusal is given while everything still runs.
const QString offline =
    QStringLiteral("Connectez l’ordinateur au réseau pour effacer aussi les données du dossier de synchronisation.");

// What the doubles saw, in order; the keychain writes from a worker thread.
struct StepLog {
    std::mutex mutex;
    QStringList steps;
    void add(const QString &step)
    {
        std::lock_guard lock(mutex);
        // Runs of the same step fold into one entry, so ten keychain removals read as a single
        // "keychain". A step that comes back after another one is listed again, which keeps a
        // wrong order visible.
        if (steps.isEmpty() || steps.last() != step)
            steps.append(step);
    }
    QStringList taken()
    {
        // Returns a copy made under the lock, so the caller can compare it while a worker may
        // still add steps.
        std::lock_guard lock(mutex);
        return steps;
    }
};

// The doubles have no link to the test object and write through this pointer. init() sets it
// before any double is made and cleanup() clears it last; a double called outside that span would
// dereference null.
StepLog *stepLog = nullptr;

struct LoggingCompanion : CompanionService {
    QCoro::Task<void> prepareForReset() override
    {
        stepLog->add(QStringLiteral("companion"));
        co_return;
    }
};

struct LoggingQuickAccess : QuickAccessService {
    QCoro::Task<void> removeDesktopShortcut() override
    {
        stepLog->add(QStringLiteral("quickAccess"));
        co_return;
    }
};

struct LoggingUpdates : UpdatesService {
    void stop() override { stepLog->add(QStringLiteral("updates")); }
};

// Disabling the scheduler and pausing the tasks in a data folder are separate steps of the log,
// since only some resets do the second. The folders are kept so that a test can check which one
// was passed.
struct LoggingScheduler : SchedulerService {
    QStringList paused;
    void disable() override { stepLog->add(QStringLiteral("scheduler")); }
    void pauseTasks(const QString &root) override
    {
        stepLog->add(QStringLiteral("pauseTasks"));
        paused.append(root);
    }
};

struct LoggingGoogle : UnconfiguredGoogleSignIn {
    std::function<void()> seen;
    QCoro::Task<void> disconnect() override
    {
        // Runs before the step is logged, so a test can sample the state that holds at the moment
        // the sign-in is dropped. It is empty unless a test sets it.
        if (seen)
            seen();
        stepLog->add(QStringLiteral("google"));
        co_return;
    }
};

struct LoggingKeychain : MemoryKeychain {
protected:
    Status removeItem(const QString &service, const QString &account) override
    {
        // Logged before the base class gets to refuse, so a removal that fails still shows that
        // the reset had reached the keychain.
        stepLog->add(QStringLiteral("keychain"));
        return MemoryKeychain::removeItem(service, account);
    }
};

struct LoggingNotifications : RecordingNotifications {
    void removeAllDelivered() override
    {
        stepLog->add(QStringLiteral("notifications"));
        // The base class must still be called: it keeps the count that stepsRunInOrder() checks.
        RecordingNotifications::removeAllDelivered();
    }
};

struct LoggingTimelines : WidgetTimelines {
    std::function<void()> seen;
    void reloadAll() override
    {
        // Same hook as in LoggingGoogle, here for the state at the time the widgets are told to
        // reload.
        if (seen)
            seen();
        stepLog->add(QStringLiteral("widgets"));
    }
};

// The ten credentials a reset must remove. init() plants them beside one foreign item, so the
// keychain holds 11 items before the credentials are erased and 1 afterwards.
const QList<QPair<QString, QString>> ownedItems{
    {QStringLiteral("local.holvaner.openai"), QStringLiteral("api")},
    {QStringLiteral("app.zefra.provider.claude"), QStringLiteral("api")},
    {QStringLiteral("app.zefra.provider.gemini"), QStringLiteral("api")},
    {QStringLiteral("app.zefra.provider.deepseek"), QStringLiteral("api")},
    {QStringLiteral("app.zefra.usage.gpt"), QStringLiteral("admin")},
    {QStringLiteral("app.zefra.usage.claude"), QStringLiteral("admin")},
    {QStringLiteral("app.zefra.usage.gemini"), QStringLiteral("admin")},
    {QStringLiteral("app.zefra.usage.deepseek"), QStringLiteral("admin")},
    {QStringLiteral("app.zefra.provider.gemini.oauth"), QStringLiteral("google")},
    {QStringLiteral("app.zefra.homeassistant"), QStringLiteral("token")},
};

} // namespace

// Lets the data tables carry the kind in a QVariant; it has to stand at global scope, before the
// first addColumn() or QFETCH that uses the type.
Q_DECLARE_METATYPE(ZefraResetKind)

class ResetEngineTest : public QObject {
    Q_OBJECT

    StepLog m_log;
    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<SyncComputer> m_pc;
    std::shared_ptr<LoggingKeychain> m_keychain;
    std::shared_ptr<LoggingGoogle> m_google;
    std::shared_ptr<LoggingTimelines> m_timelines;
    std::unique_ptr<LoggingNotifications> m_notifications;
    // Borrowed: AppServices owns the scheduler, so this pointer is good only from init() until
    // cleanup() resets the services.
    LoggingScheduler *m_scheduler = nullptr;
    // Counts the requests to quit. A reset that pauses half-way must leave it at 0, and one that
    // completes must raise it to 1.
    int m_terminations = 0;

    QString root() const { return m_fixture->xdg.root(); }
    QString chosen() const { return root() + QStringLiteral("/shared"); }
    QString preferencesFile() const { return m_fixture->preferences().filePath(); }

    void online(bool on)
    {
        m_pc->reachability->report(on);
        // Both conditions are needed: an offline value alone would not prove that a report has
        // arrived, and a reset treats "not reported yet" differently from "offline".
        QTRY_VERIFY_WITH_TIMEOUT(m_pc->network.reported() && m_pc->network.online() == on, 60000);
    }

    ZefraReset::Environment environment()
    {
        ZefraReset::Environment environment;
        environment.sync = m_pc->engine.get();
        environment.network = &m_pc->network;
        environment.closeWindows = &ResetPreferencesView::closeOtherWindows;
        // Stands in for quitting, so perform() returns to the test and the state it left can be
        // examined.
        environment.terminate = [this] {
            ++m_terminations;
            stepLog->add(QStringLiteral("terminate"));
        };
        return environment;
    }

    // The sentence the reset failed with; empty when it succeeded.
    QString run(ZefraResetKind kind, ZefraReset::Environment environment)
    {
        try {
            QCoro::Task<void> task = ZefraReset::perform(kind, m_store.get(), std::move(environment));
            // Runs the task to its end and lets its error surface here. Only a BridgeError becomes
            // text; any other exception leaves run() and fails the test.
            Async::waitFor(std::move(task));
        } catch (const BridgeError &error) {
            return error.message();
        }
        return {};
    }
    QString run(ZefraResetKind kind) { return run(kind, environment()); }

    void touch(const QString &relative, const QByteArray &bytes = "x")
    {
        m_fixture->writeFile(root() + QLatin1Char('/') + relative, bytes);
    }
    bool exists(const QString &relative) const
    {
        const QFileInfo info(root() + QLatin1Char('/') + relative);
        // exists() follows links and is false for one whose target is gone, so the link itself is
        // tested too; otherwise a leftover dangling link would pass as removed.
        return info.exists() || info.isSymLink();
    }

private Q_SLOTS:
    void init()
    {
        stepLog = &m_log;
        m_log.steps.clear();
        m_terminations = 0;
        m_fixture = std::make_unique<StoreFixture>();
        m_fixture->markMigrated();
        RememberedPermissions::resetShared();
        QDir().mkpath(chosen());
        m_store = m_fixture->makeStore();
        m_pc = std::make_unique<SyncComputer>(m_fixture->preferences(),
                                              m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        // The folder is chosen up front, so by default a full reset has shared data to erase and
        // therefore needs the network. Rows that want no folder undo this themselves.
        m_pc->folder.choose(chosen());
        m_pc->attach(m_store.get());

        AppServices &services = AppServices::shared();
        services.companion = std::make_unique<LoggingCompanion>();
        services.quickAccess = std::make_unique<LoggingQuickAccess>();
        services.updates = std::make_unique<LoggingUpdates>();
        auto scheduler = std::make_unique<LoggingScheduler>();
        // The raw pointer must be taken before the move below empties the unique_ptr.
        m_scheduler = scheduler.get();
        services.scheduler = std::move(scheduler);
        // Logs only the change into the resetting state. The connection belongs to this store: a
        // test that makes another store, as filesOfEachLevel() does, gets no "store" entry from it
        // and must not compare the log.
        QObject::connect(m_store.get(), &AssistantStore::resettingChanged, m_store.get(), [this] {
            if (m_store->resetting())
                stepLog->add(QStringLiteral("store"));
        });

        m_keychain = std::make_shared<LoggingKeychain>();
        for (const auto &[service, account] : ownedItems)
            m_keychain->plant(service, account, "secret");
        // An item of another program, which both levels have to leave alone.
        m_keychain->plant(QStringLiteral("another.application"), QStringLiteral("api"), "kept");
        Keychain::setShared(m_keychain);
        m_google = std::make_shared<LoggingGoogle>();
        GoogleSignIn::setCurrent(m_google);
        m_timelines = std::make_shared<LoggingTimelines>();
        WidgetTimelines::setCurrent(m_timelines);
        m_notifications = std::make_unique<LoggingNotifications>();
        DesktopNotifications::setShared(m_notifications.get());

        // One window that must survive the reset and, below, one that must be closed by it;
        // stepsRunInOrder() checks both.
        ZefraWindows::open(QStringLiteral("settings"), QStringLiteral("Réglages"), [] { return new QWidget; });
        ZefraWindows::open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer"), [] { return new QWidget; });
        // Puts a preferences file on disk. Without it, the checks that the file is gone would hold
        // trivially, and those that it stays would fail.
        m_fixture->preferences().set(QStringLiteral("theme"), QStringLiteral("dark"));
    }

    void cleanup()
    {
        // The keys are copied first, because closing a window changes the set being walked.
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        // Windows closed with deleteLater() are destroyed now, while the store and the doubles
        // they may refer to still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Undoes the hold() of passThatNeverEndsStopsTheReset(), so a sync pass is not left stuck
        // while its computer is torn down. The computer then goes before the store it is attached
        // to.
        m_pc->folder.release();
        m_pc.reset();
        m_store.reset();
        // Gives queued work a short turn of the event loop while the doubles are still installed;
        // the services are reset only afterwards.
        QTest::qWait(50);
        AppServices::shared().reset();
        // The shared pointer is cleared before its object is deleted, since setShared() was given
        // a raw pointer that the test owns.
        DesktopNotifications::setShared(nullptr);
        m_notifications.reset();
        WidgetTimelines::setCurrent(nullptr);
        GoogleSignIn::setCurrent(nullptr);
        Keychain::setShared(nullptr);
        BundleInfo::setForTesting(std::nullopt);
        ZefraWidgets::resetForTesting();
        RememberedPermissions::resetShared();
        // The fixture holds the folders the objects above worked in, so it goes after them.
        m_fixture.reset();
        stepLog = nullptr;
    }

    void stepsRunInOrder_data()
    {
        QTest::addColumn<ZefraResetKind>("kind");
        QTest::addColumn<bool>("schedules");
        QTest::addColumn<QStringList>("expected");
        // Both levels share this beginning: whatever could write is stopped first, then the
        // credentials go. Files come later, so a refused credential leaves them in place.
        const QStringList head{QStringLiteral("companion"), QStringLiteral("updates"), QStringLiteral("scheduler"),
                               QStringLiteral("store"),     QStringLiteral("google"),  QStringLiteral("keychain")};
        // The desktop shortcut Tavrel added goes with the settings.
        const QStringList tail{QStringLiteral("quickAccess"), QStringLiteral("notifications"),
                               QStringLiteral("widgets"), QStringLiteral("terminate")};
        // Tasks are paused only when the settings level finds a task file, because that level
        // keeps the file. The full level deletes it with the data folder, hence no "pauseTasks" in
        // its row.
        QTest::newRow("settings with a task file")
            << ZefraResetKind::settings << true << head + QStringList{QStringLiteral("pauseTasks")} + tail;
        QTest::newRow("settings without a task file") << ZefraResetKind::settings << false << head + tail;
        QTest::newRow("all") << ZefraResetKind::all << true << head + tail;
    }
    void stepsRunInOrder()
    {
        QFETCH(ZefraResetKind, kind);
        QFETCH(bool, schedules);
        QFETCH(QStringList, expected);
        online(true);
        if (schedules)
            m_fixture->writeFile(m_fixture->xdg.dataFolder() + QStringLiteral("/schedules.json"), "[]");
        // What must already hold when the Google sign-in is dropped, and
        // when the widgets are asked to reload.
        bool windowsClosed = false, settingsOpen = false, syncOff = false, preferencesGone = false;
        // The hooks capture locals by reference, so they must not fire once this function has
        // returned; init() makes fresh doubles for the next row.
        m_google->seen = [&] {
            windowsClosed = !ZefraWindows::isOpen(QStringLiteral("ArchiveImportView"));
            settingsOpen = ZefraWindows::isOpen(QStringLiteral("settings"));
            // Sync must be both switched off and marked as applying by now, so that it cannot
            // carry the erasure on as an ordinary change.
            syncOff = m_pc->engine->applying() && !m_pc->engine->enabled();
        };
        m_timelines->seen = [&] { preferencesGone = !QFileInfo::exists(preferencesFile()); };

        QCOMPARE(run(kind), QString());
        QCOMPARE(m_log.taken(), expected);
        QVERIFY(windowsClosed);
        QVERIFY(settingsOpen);
        QVERIFY(syncOff);
        QVERIFY(preferencesGone);
        QCOMPARE(m_notifications->removals, 1);
        // The store stays paused after a success as well: the application is about to quit and
        // must not save its data again.
        QVERIFY(m_store->resetting());
        QCOMPARE(m_scheduler->paused, schedules && kind == ZefraResetKind::settings
                                          ? QStringList{m_fixture->xdg.dataFolder()}
                                          : QStringList());
        for (const auto &[service, account] : ownedItems)
            QVERIFY2(!m_keychain->stored(service, account), qPrintable(service));
        // Only the foreign item is left of the 11 planted.
        QCOMPARE(m_keychain->itemCount(), 1);
        QVERIFY(m_fixture->preferences().snapshot().isEmpty());
    }

    void filesOfEachLevel_data()
    {
        QTest::addColumn<ZefraResetKind>("kind");
        QTest::addColumn<bool>("dataFolderIsALink");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("removed");
        // Files in neighbouring folders, which no level may touch.
        const QStringList always{QStringLiteral("data/Elsewhere/notes.txt"), QStringLiteral("cache/Other/file")};
        QTest::newRow("settings") << ZefraResetKind::settings << false
                                  << always + QStringList{QStringLiteral("data/Zefra/library.json"),
                                                          QStringLiteral("data/Zefra/schedules.json"),
                                                          QStringLiteral("data/Zefra/usage.json"),
                                                          QStringLiteral("data/Zefra/Widgets/activity.json"),
                                                          QStringLiteral("data/Holvaner/library.json"),
                                                          QStringLiteral("data/Ostrand/library.json"),
                                                          QStringLiteral("cache/Zefra/Updates/file")}
                                  << QStringList{QStringLiteral("data/Zefra/permissions.json"),
                                                 QStringLiteral("data/Zefra/sync-state.json"),
                                                 QStringLiteral("data/Zefra/sync-state-deletions.json"),
                                                 QStringLiteral("data/Zefra/Codex/auth.json"),
                                                 QStringLiteral("data/Zefra/Codex/config.toml"),
                                                 QStringLiteral("config/Zefra/preferences.json"),
                                                 QStringLiteral("config/Zefra")};
        QTest::newRow("all") << ZefraResetKind::all << false << always
                             << QStringList{QStringLiteral("data/Zefra"),
                                            QStringLiteral("data/Holvaner"),
                                            QStringLiteral("data/Ostrand"),
                                            QStringLiteral("cache/Zefra"),
                                            QStringLiteral("config/Zefra/preferences.json"),
                                            QStringLiteral("config/Zefra")};
        // The settings folder is removed only when nothing else is in it. The foreign notes.txt
        // stays, so "config/Zefra" is absent from the removed list of this row.
        QTest::newRow("all, another file in the settings folder")
            << ZefraResetKind::all << false << always + QStringList{QStringLiteral("config/Zefra/notes.txt")}
            << QStringList{QStringLiteral("data/Zefra"), QStringLiteral("config/Zefra/preferences.json")};
        // The link itself must go without being followed: target/library.json, which the data
        // folder points to, has to survive.
        QTest::newRow("all, the data folder a link")
            << ZefraResetKind::all << true << always + QStringList{QStringLiteral("target/library.json")}
            << QStringList{QStringLiteral("data/Zefra"), QStringLiteral("data/Holvaner"),
                           QStringLiteral("cache/Zefra")};
    }
    void filesOfEachLevel()
    {
        QFETCH(ZefraResetKind, kind);
        QFETCH(bool, dataFolderIsALink);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, removed);
        online(true);
        m_store.reset(); // its own saves must not mix with the files below
        // The link is put in place before the files are written, so everything written under
        // data/Zefra lands in the target folder.
        if (dataFolderIsALink) {
            QDir(root() + QStringLiteral("/data/Zefra")).removeRecursively();
            touch(QStringLiteral("target/library.json"));
            QVERIFY(QFile::link(root() + QStringLiteral("/target"), root() + QStringLiteral("/data/Zefra")));
        }
        for (const QString &path : kept + removed) {
            if (path == QLatin1String("config/Zefra") || path.endsWith(QLatin1String("preferences.json")))
                continue; // the preferences file is the real one
            // A path with a suffix, or ending in "file", is created as it stands; any other names
            // a folder and gets a file inside. So "cache/Other/file" is written directly, while
            // "data/Holvaner" becomes data/Holvaner/library.json.
            if (!QFileInfo(path).suffix().isEmpty() || path.endsWith(QLatin1String("file")))
                touch(path);
            else
                touch(path + QStringLiteral("/library.json"));
        }
        // The library the store reads must be one (through the link too).
        m_fixture->writeLibrary({StoreFixture::conversation(QStringLiteral("gardée"))});
        m_store = m_fixture->makeStore();

        QCOMPARE(run(kind), QString());
        for (const QString &path : kept)
            QVERIFY2(exists(path), qPrintable(path));
        for (const QString &path : removed)
            QVERIFY2(!exists(path), qPrintable(path));
    }

    void syncFolderErase()
    {
        online(true);
        m_pc->engine->setEnabled(true);
        // The engine finds its folder asynchronously after being enabled, and the erase needs it,
        // so the test waits for it before planting files.
        QTRY_VERIFY_WITH_TIMEOUT(m_pc->engine->folder().has_value(), 60000);
        const QString state = chosen() + QStringLiteral("/ZefraState");
        QCOMPARE(QDir::cleanPath(*m_pc->engine->folder()), state);
        // Names the erase must match: the identifier in either case, and further text between it
        // and the .json ending.
        const QStringList erased{
            QStringLiteral("zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json"),
            QStringLiteral("zefra-state-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e.json"),
            // What file-sync tools leave beside a file they could not merge.
            QStringLiteral("zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D (conflicted copy).json"),
            QStringLiteral("zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.sync-conflict-20260101.json"),
        };
        // Near misses that must stay: an unrelated file, one with a further suffix after .json,
        // and one with a leading dot.
        const QStringList keptNames{
            QStringLiteral("notes.txt"),
            QStringLiteral("zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json.part"),
            QStringLiteral(".zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json.icloud"),
        };
        for (const QString &name : erased + keptNames)
            m_fixture->writeFile(state + QLatin1Char('/') + name, "{}");
        // A folder of a sync file's name is not a file the fetch reads.
        const QString folderOfThatName =
            state + QStringLiteral("/zefra-state-11111111-2222-4333-8444-555555555555.json");
        QVERIFY(QDir().mkpath(folderOfThatName));
        m_fixture->writeFile(chosen() + QStringLiteral("/zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json"), "{}");

        QCOMPARE(run(ZefraResetKind::all), QString());
        for (const QString &name : erased)
            QVERIFY2(!QFileInfo::exists(state + QLatin1Char('/') + name), qPrintable(name));
        for (const QString &name : keptNames)
            QVERIFY2(QFileInfo::exists(state + QLatin1Char('/') + name), qPrintable(name));
        QVERIFY(QFileInfo(folderOfThatName).isDir());
        // Only the folder the computers share is touched.
        QVERIFY(QFileInfo::exists(chosen() + QStringLiteral("/zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json")));
        QCOMPARE(m_terminations, 1);
    }

    // The erase runs on a worker; its own failure comes back, in the
    // incomplete-reset sentence, before any credential is touched.
    void syncFolderThatCannotBeErasedPausesTheReset()
    {
        online(true);
        m_pc->engine->setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(m_pc->engine->folder().has_value(), 60000);
        const QString state = chosen() + QStringLiteral("/ZefraState");
        // A plain file in place of the folder makes reading it fail with ENOTDIR, whatever rights
        // the test runs with. The cause is compared as the system's own text for that error.
        QVERIFY(QDir(state).removeRecursively());
        m_fixture->writeFile(state, "not a folder");

        QCOMPARE(run(ZefraResetKind::all), incomplete + QString::fromLocal8Bit(std::strerror(ENOTDIR)));
        // A failed reset does not roll back: the store stays paused and sync stays off, so nothing
        // can recreate data before the next attempt.
        QVERIFY(m_store->resetting());
        QVERIFY(!m_pc->engine->enabled());
        QCOMPARE(m_keychain->itemCount(), ownedItems.size() + 1);
        QVERIFY(QFileInfo::exists(preferencesFile()));
        QCOMPARE(m_terminations, 0);
    }

    void syncFileNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper case") << "zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json" << true;
        QTest::newRow("lower case") << "zefra-state-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.json" << true;
        QTest::newRow("nil") << "zefra-state-00000000-0000-0000-0000-000000000000.json" << true;
        QTest::newRow("another peer text") << "zefra-state-laptop.json" << false;
        // QUuid itself would parse this form, so the name has to be checked more strictly than by
        // a successful parse.
        QTest::newRow("braces") << "zefra-state-{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}.json" << false;
        // The 32 digits plus four zeros make 36 characters, the length of a hyphenated identifier,
        // so a check of the length alone would let it through.
        QTest::newRow("no hyphens") << "zefra-state-0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D0000.json" << false;
        QTest::newRow("not hexadecimal") << "zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4G.json" << false;
        QTest::newRow("other suffix") << "zefra-state-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.txt" << false;
        QTest::newRow("empty") << "" << false;
    }
    void syncFileNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(ZefraResetFiles::isCloudState(name), accepted);
    }

    void refusedBeforeAnythingStops_data()
    {
        QTest::addColumn<ZefraResetKind>("kind");
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<bool>("isOnline");
        QTest::addColumn<bool>("folderChosen");
        QTest::addColumn<QString>("refusal");
        // An empty refusal in this table means that the reset must go through to the end.
        QTest::newRow("another build") << ZefraResetKind::settings << false << true << true
                                       << QStringLiteral("Reset is disabled in previews.");
        QTest::newRow("all, offline, a folder chosen") << ZefraResetKind::all << true << false << true << offline;
        // Being offline matters only when there is a shared folder to erase; without one, the full
        // level goes ahead.
        QTest::newRow("all, offline, no folder") << ZefraResetKind::all << true << false << false << QString();
        // The settings level does not need the network even with a folder chosen.
        QTest::newRow("settings, offline, a folder chosen")
            << ZefraResetKind::settings << true << false << true << QString();
    }
    void refusedBeforeAnythingStops()
    {
        QFETCH(ZefraResetKind, kind);
        QFETCH(bool, shipped);
        QFETCH(bool, isOnline);
        QFETCH(bool, folderChosen);
        QFETCH(QString, refusal);
        // Gives the process the identity of another build; cleanup() takes the override back.
        if (!shipped)
            BundleInfo::setForTesting(
                BundleInfo::Values{QStringLiteral("app.zefra.preview"), QStringLiteral("1.0.0"), QStringLiteral("1")});
        if (!folderChosen)
            m_pc->folder.choose(std::nullopt);
        online(isOnline);

        QCOMPARE(run(kind), refusal);
        if (refusal.isEmpty()) {
            QCOMPARE(m_terminations, 1);
            return;
        }
        // An empty log is the strict test: not even the companion, the first step of a reset, was
        // asked to prepare.
        QCOMPARE(m_log.taken(), QStringList());
        QVERIFY(!m_store->resetting());
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("ArchiveImportView")));
        QVERIFY(QFileInfo::exists(preferencesFile()));
        QCOMPARE(m_keychain->itemCount(), ownedItems.size() + 1);
    }

    // With a folder chosen, a reset asked for before the network's first
    // report waits for it rather than taking the computer for offline.
    void resetBeforeTheFirstReportWaitsForIt()
    {
        // online() is deliberately not called, so the network has reported nothing yet. The task
        // is started without being awaited, and the check below shows that it stopped before
        // pausing the store.
        QCoro::Task<void> task = ZefraReset::perform(ZefraResetKind::all, m_store.get(), environment());
        QVERIFY(!m_store->resetting());
        // The report has to come before waitFor(), which would otherwise wait for a task that
        // nothing wakes.
        m_pc->reachability->report(true);
        try {
            Async::waitFor(std::move(task));
        } catch (const BridgeError &error) {
            QFAIL(qPrintable(error.message()));
        }
        QCOMPARE(m_terminations, 1);
    }

    void refusingKeychainPausesThenASecondResetEnds()
    {
        online(true);
        // A granted permission and, below, a sync state file are things the settings level
        // deletes. They show whether the failed run went further than it should.
        RememberedPermissions::shared().grant(RememberedPermission::rule(QStringLiteral("open"),
                                                                         QStringLiteral("Notes"), QStringLiteral("gpt"),
                                                                         QStringLiteral("Ouvrir Notes")),
                                              true);
        m_fixture->writeFile(m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"), "{}");
        m_keychain->refuse(MemoryKeychain::Operation::remove);

        QCOMPARE(run(ZefraResetKind::settings), incomplete + keychainRefused);
        // The log ends at the refused step: no task is paused, no shortcut removed and no quit
        // requested.
        QCOMPARE(m_log.taken(),
                 (QStringList{QStringLiteral("companion"), QStringLiteral("updates"), QStringLiteral("scheduler"),
                              QStringLiteral("store"), QStringLiteral("google"), QStringLiteral("keychain")}));
        QVERIFY(m_store->resetting());
        QVERIFY(!m_pc->engine->enabled());
        // The rule, the sync state and the preferences are all still there, because the files are
        // erased only after every credential is gone.
        QCOMPARE(RememberedPermissions::shared().rules().size(), 1);
        QVERIFY(QFileInfo::exists(m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json")));
        QVERIFY(QFileInfo::exists(preferencesFile()));
        QCOMPARE(m_terminations, 0);

        m_keychain->refuse(MemoryKeychain::Operation::remove, false);
        // The second run starts with the store already paused and sync already off, and has to
        // accept that and finish the steps the first one never reached.
        QCOMPARE(run(ZefraResetKind::settings), QString());
        QCOMPARE(m_terminations, 1);
        QVERIFY(RememberedPermissions::shared().rules().isEmpty());
        QVERIFY(!QFileInfo::exists(m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json")));
        QVERIFY(!QFileInfo::exists(preferencesFile()));
        QCOMPARE(m_keychain->itemCount(), 1);
    }

    void passThatNeverEndsStopsTheReset()
    {
        online(true);
        // Shortens the time a reset waits for a running pass, so the failure comes within the
        // test's own patience.
        m_pc->engine->setResetDeadlineForTesting(300ms);
        // The folder must be held before sync is enabled, so that the first pass gets stuck in it;
        // connecting() then confirms that a pass is really under way when the reset starts.
        m_pc->folder.hold();
        m_pc->engine->setEnabled(true);
        QVERIFY(m_pc->engine->connecting());

        QCOMPARE(run(ZefraResetKind::all),
                 incomplete + QStringLiteral("La synchronisation est encore occupée. Veuillez réessayer."));
        // Sync is switched off even though its pass never finished, and the reset stops before the
        // keychain: all 11 items are still there.
        QVERIFY(!m_pc->engine->enabled());
        QVERIFY(m_store->resetting());
        QCOMPARE(m_keychain->itemCount(), ownedItems.size() + 1);
        QCOMPARE(m_terminations, 0);
    }

    void noPreferencesFileAfterTheTerminationPath()
    {
        online(true);
        ZefraLifecycle lifecycle;
        ZefraReset::Environment env = environment();
        // What the application does once asked to quit: the ordered stop,
        // then its last windows close and remember their frames.
        env.terminate = [&lifecycle] {
            lifecycle.applicationWillTerminate();
            // Closing a window and the write below both touch the preferences after the reset has
            // deleted their file; neither may bring it back.
            ZefraWindows::close(QStringLiteral("settings"));
            Preferences::standard().set(QStringLiteral("lastWindow"), QStringLiteral("main"));
        };
        QVERIFY(QFileInfo::exists(preferencesFile()));
        QCOMPARE(run(ZefraResetKind::settings, std::move(env)), QString());
        QVERIFY(lifecycle.terminated());
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("settings")));
        QVERIFY(!QFileInfo::exists(preferencesFile()));
        // The lock file beside the preferences counts as a leftover too.
        QVERIFY(!QFileInfo::exists(preferencesFile() + QStringLiteral(".lock")));
    }
};

// When TestGroup.h is compiled ahead of this source, this registers the class under its name
// instead of defining main(). The .moc include that follows is needed because the Q_OBJECT class
// is declared in a source file.
QTEST_MAIN(ResetEngineTest)
#include "ResetEngineTest.moc"
