// The sync settings page over the real engine on a temporary sync folder,
// and the reset section in a managed "settings" window, both driven offscreen.
// With TAVREL_SHOTS set to a folder, `screenshots` saves what the pages look
// like (run it under Xvfb).

#include "tests/store/StoreFixture.h"
#include "tests/sync/SyncComputer.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/computer/PresetFolderChooser.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/sync/widgets/SyncPreferencesView.h"
#include "Tavrel/sync/widgets/ResetPreferencesView.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/shell/QtTranslations.h"
#include "tests/support/ShownFileDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// Both sentences are compared letter for letter with the page's status label, so a change of
// wording there has to be repeated here.
const QString noFolder = QStringLiteral("Choisissez d’abord un dossier de synchronisation.");
const QString folderChanged =
    QStringLiteral("Le dossier de synchronisation a changé. Réactivez la synchronisation pour le dossier souhaité.");

// Answers alerts at once without showing a box. The answer is an index into the request's buttons:
// with the reset alerts, whose buttons are the confirmation and then "Annuler", 0 confirms and 1
// cancels.
class PresetAlertPresenter : public AlertPresenter {
public:
    // By default an alert is cancelled, so a test that prepares no answer cannot start a reset by
    // accident. A test that wants the reset to go on replaces this with a function returning 0.
    std::function<int(const AlertRequest &)> answer = [](const AlertRequest &request) { return request.cancelButton; };
    QList<AlertRequest> requests;
    int present(QWidget *, const AlertRequest &request) override
    {
        // Recorded before the answer is worked out, so cancelled alerts count in `requests` too.
        requests.append(request);
        return answer(request);
    }
};

// A sync folder reader that waits until released.
struct ReadGate {
    // Guards `open`, which the test's thread changes while a sync pass may be waiting on it.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    // Stops only the readers that call pass() afterwards; one that is already through carries on.
    void close()
    {
        std::lock_guard lock(mutex);
        open = false;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        // Notified after the lock is dropped, so a woken reader can take the mutex straight away.
        // notify_all frees every waiting reader, not just one.
        opened.notify_all();
    }
    // Blocks the calling thread while the gate is closed. The test's thread is the one that calls
    // release(), so it must not come through here itself while the gate is closed, or nothing
    // would open it again.
    void pass()
    {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping and after each wake-up: an open gate lets the
        // reader through without waiting, a release() that came earlier is not lost, and a
        // spurious wake-up does not let it pass.
        opened.wait(lock, [this] { return open; });
    }
};

// Converts to seconds counted from 1 January 2001 UTC, the form lastSuccessText() takes. That
// midnight is 978307200 in Unix time, so it gives 0, and one minute later gives 60. Milliseconds
// are dropped.
double secondsSince2001(const QDateTime &when)
{
    return double(when.toSecsSinceEpoch() - 978307200);
}

} // namespace

// Each test, and each data row, gets a new fixture, store and sync computer from init(). Pages
// hold plain pointers to the store and the engine, so they have to be gone before cleanup() takes
// those down.
class SyncPagesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StoreFixture> m_fixture;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<SyncComputer> m_pc;
    // Shared with the fetch function given to the engine, so the gate lives as long as either of
    // them needs it.
    std::shared_ptr<ReadGate> m_gate;
    // Installed by address as the process-wide presenter, so it has to stay in place until
    // cleanup() installs null.
    PresetAlertPresenter m_alerts;
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<RecordingNotifications> m_notifications;
    // Counts the reset's requests to end the application. The section gets a function that raises
    // this number, so a reset that went through would not quit the test program.
    int m_terminations = 0;

    QString root() const { return m_fixture->xdg.root(); }
    QString chosen() const { return root() + QStringLiteral("/shared"); }
    // Looked up at each call, because m_pc->make() puts a new engine in place. Do not keep the
    // reference across a make().
    FolderSync &engine() { return *m_pc->engine; }

    // Reporting a state is not enough: the network object follows with a delay, so this waits
    // until it agrees before the test goes on.
    void online(bool on)
    {
        m_pc->reachability->report(on);
        QTRY_COMPARE_WITH_TIMEOUT(m_pc->network.online(), on, 10000);
    }
    // Needs a chosen folder, which init() provides. It returns once the engine has found that
    // folder, but starts no pass and attaches no store: tests that need the store attached do it
    // themselves or open a page.
    void switchOn()
    {
        online(true);
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
    }
    std::unique_ptr<SyncPreferencesView> page()
    {
        auto view = std::make_unique<SyncPreferencesView>(m_store.get(), m_pc->engine.get(), &m_pc->network);
        view->resize(640, 620);
        // Shown because isVisible() on a child is true only when its window is shown too. The
        // caller owns the view, and as a local of the test it is destroyed before cleanup() resets
        // the store and engine it points to.
        view->show();
        return view;
    }
    // Opens the section in a real managed window, since the reset closes windows through
    // ZefraWindows and must find its own there. The returned pointer belongs to that window and
    // ends with it; null means that no window or no section was found.
    ResetPreferencesView *resetSection()
    {
        ZefraWindows::open(QStringLiteral("settings"), QStringLiteral("Réglages"), [this] {
            auto *view = new ResetPreferencesView(m_store.get());
            ZefraReset::Environment environment;
            environment.sync = m_pc->engine.get();
            environment.network = &m_pc->network;
            environment.terminate = [this] { ++m_terminations; };
            // Replaces the section's surroundings before anything is clicked, so that the reset
            // works on this test's engine and network and only counts a termination.
            view->setEnvironmentForTesting(std::move(environment));
            return view;
        });
        ZefraWindowController *controller = ZefraWindows::controller(QStringLiteral("settings"));
        return controller ? controller->window()->findChild<ResetPreferencesView *>() : nullptr;
    }

private Q_SLOTS:
    // The order matters: the fixture provides the folders and preferences, the store is made on
    // them, and the sync computer comes after its state file's folder is known. cleanup() takes
    // them down in the opposite direction.
    void init()
    {
        m_terminations = 0;
        m_fixture = std::make_unique<StoreFixture>();
        m_fixture->markMigrated();
        QDir().mkpath(chosen());
        m_store = m_fixture->makeStore();
        m_gate = std::make_shared<ReadGate>();
        m_pc = std::make_unique<SyncComputer>(m_fixture->preferences(),
                                              m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        // The function below captures this copy rather than the test object, so a read that ends
        // late still has a valid gate.
        std::shared_ptr<ReadGate> gate = m_gate;
        // The real folder reader with the gate in front. A closed gate therefore holds a pass in
        // the middle of its work, with the engine busy, for as long as a test needs.
        m_pc->fetch = [gate](const QString &folder, const Cancellation::Token &token, qint64 acceptedUpTo) {
            gate->pass();
            return SyncFiles::fetch(folder, token, {}, acceptedUpTo);
        };
        // Called after the fetch function is set, so that the engine it builds reads through the
        // gate.
        m_pc->make(m_fixture->preferences(), m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        m_pc->folder.choose(chosen());
        // Assigned rather than created anew: the address stays the same while the recorded
        // requests and the answer left by the previous test are dropped.
        m_alerts = PresetAlertPresenter();
        AlertPresenter::install(&m_alerts);
        m_keychain = std::make_shared<MemoryKeychain>();
        // The keychain, notifications and widget timelines are process-wide. In-memory or
        // recording ones take their place, so a test leaves the user's own keychain and desktop
        // alone.
        Keychain::setShared(m_keychain);
        m_notifications = std::make_unique<RecordingNotifications>();
        DesktopNotifications::setShared(m_notifications.get());
        WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
    }
    // Runs after failed tests as well, which may have returned with the gate closed, the folder
    // held or an override in force. It therefore undoes all of these whether or not the test used
    // them.
    void cleanup()
    {
        // The names are copied first, because closing a window changes the collection they come
        // from.
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        // Runs the deletions that closing has put off, so the views are destroyed now, while the
        // store and engine they point to still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Both holds are lifted before the waits below. With the gate still closed a pass could
        // not end, and the wait for an idle engine would run into its 20 seconds.
        m_gate->release();
        m_pc->folder.release();
        QTRY_VERIFY_WITH_TIMEOUT(!m_pc->engine->busy(), 20000);
        // A folder lookup released just now still reads the folder layer on
        // its worker: the layer goes only once the set-up has ended.
        QTRY_VERIFY_WITH_TIMEOUT(!m_pc->engine->connecting(), 20000);
        // The engine goes before the store it was attached to.
        m_pc.reset();
        m_store.reset();
        // Lets events that are still queued run while the presenters and shared services are in
        // place.
        QTest::qWait(50);
        AlertPresenter::install(nullptr);
        AppServices::shared().reset();
        // Taken out of use before the object is destroyed on the next line, since the shared
        // pointer is a plain one.
        DesktopNotifications::setShared(nullptr);
        m_notifications.reset();
        WidgetTimelines::setCurrent(nullptr);
        Keychain::setShared(nullptr);
        BundleInfo::setForTesting(std::nullopt);
        SyncFiles::setMaximumSizeForTesting(0);
        ZefraWidgets::resetForTesting();
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        // Last, because the store, the engine and the preferences all work on the fixture's
        // folders.
        m_fixture.reset();
    }

    void syncNowEnabling_data()
    {
        // `state` picks the set-up in the test and also decides what the toggle, the connecting
        // label and the ready line should show. Only the button's expected state is given per row,
        // and it is on in a single case: running and idle.
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("off") << "off" << false;
        QTest::newRow("running, idle") << "idle" << true;
        QTest::newRow("pass in progress") << "busy" << false;
        QTest::newRow("offline with a folder") << "offline" << false;
        QTest::newRow("connecting, no folder yet") << "connecting" << false;
    }
    void syncNowEnabling()
    {
        QFETCH(QString, state);
        QFETCH(bool, enabled);
        m_pc->attach(m_store.get());
        if (state == QLatin1String("off")) {
            online(true);
        } else if (state == QLatin1String("connecting")) {
            online(true);
            // Held before the engine is switched on, so the folder lookup cannot end and the
            // engine stays in its connecting state while the page is examined.
            m_pc->folder.hold();
            engine().setEnabled(true);
            QVERIFY(engine().connecting());
        } else {
            switchOn();
        }
        if (state == QLatin1String("busy")) {
            // Closed only once the engine is running, so that the pass started next stops at its
            // read of the sync folder.
            m_gate->close();
            // Detached, not waited for: this same thread opens the gate later, so waiting here
            // would never end.
            Async::detach(engine().synchronize(true));
            QTRY_VERIFY_WITH_TIMEOUT(engine().busy(), 20000);
        }
        if (state == QLatin1String("offline"))
            online(false);
        // Opened after the state is reached, so these checks cover what a new page shows at first,
        // not how an open one follows changes.
        const auto view = page();
        QCOMPARE(view->syncNowButton()->isEnabled(), enabled);
        QCOMPARE(view->syncToggle()->isChecked(), state != QLatin1String("off"));
        QCOMPARE(view->connectingLabel()->isVisible(), state == QLatin1String("connecting"));
        // Visible for idle, busy and offline alike: losing the network or running a pass does not
        // take away the folder that was found.
        QCOMPARE(view->readyLine()->isVisible(), state != QLatin1String("off") && state != QLatin1String("connecting"));
        if (state == QLatin1String("busy")) {
            // The one part that checks an open page: the button has to come back by itself when
            // the pass ends.
            m_gate->release();
            QTRY_VERIFY_WITH_TIMEOUT(!engine().busy(), 20000);
            QTRY_VERIFY(view->syncNowButton()->isEnabled());
        }
    }

    // A state file over the cap found at start: the page says so from the
    // start, sync being on, not only after a pass.
    void oversizedStateFileShownFromTheStart()
    {
        const QString stateFile = m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json");
        SyncEnvelope envelope;
        // Twenty valid records with different identifiers, the number padded to twelve digits: 7
        // gives a last group of 000000000007. The file can be decoded, so its size is the only
        // thing against it.
        for (int n = 1; n <= 20; ++n)
            envelope.records.append(
                SyncRecord(QStringLiteral("project"),
                           QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')), n,
                           QStringLiteral("p"), QByteArray(300, 'z')));
        const QByteArray bytes = SyncCodec::encode(envelope);
        m_fixture->writeFile(stateFile, bytes);
        // The preference, the file and the size limit are all set before make(), because this test
        // is about what a new engine finds when it starts with sync already on.
        m_fixture->preferences().set(QStringLiteral("cloudEnabled"), true);
        // One byte under the real size, so the file is over the limit by the smallest possible
        // amount, whatever length the encoding gives.
        SyncFiles::setMaximumSizeForTesting(bytes.size() - 1);
        m_pc->make(m_fixture->preferences(), stateFile);
        m_pc->attach(m_store.get());
        online(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        const auto view = page();
        auto *status = view->findChild<QLabel *>(QStringLiteral("syncStatus"));
        QVERIFY(status);
        QVERIFY(status->isVisible());
        // Only the start is compared, as the text goes on after it.
        QVERIFY2(status->text().startsWith(QStringLiteral("Le fichier d’état de la synchronisation pesait")),
                 qPrintable(status->text()));
        SyncFiles::setMaximumSizeForTesting(0);
    }

    void switchWithoutAFolderReturnsOff()
    {
        // init() has chosen a folder, so it is taken away again.
        m_pc->folder.choose(std::nullopt);
        online(true);
        const auto view = page();
        QCOMPARE(view->folderLabel()->text(), QStringLiteral("Aucun dossier choisi"));
        view->syncToggle()->click();
        // The click switches on at first, and the engine gives up when it finds no folder. The
        // toggle must then follow the engine back to off and not keep the user's click.
        QTRY_VERIFY_WITH_TIMEOUT(!engine().connecting(), 20000);
        QVERIFY(!engine().enabled());
        QVERIFY(!view->syncToggle()->isChecked());
        QCOMPARE(view->statusLabel()->text(), noFolder);
        QVERIFY(view->statusLabel()->isVisible());
    }

    void switchOnThenAPassThenTheDate()
    {
        online(true);
        const auto view = page();
        QCOMPARE(view->lastSyncLabel()->text(), QStringLiteral("Aucune synchronisation réussie pour le moment."));
        view->syncToggle()->click();
        // Checked at once, before the folder is ready; the button follows only when the set-up has
        // ended.
        QVERIFY(view->syncToggle()->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(view->syncNowButton()->isEnabled(), 20000);
        QVERIFY(view->readyLine()->isVisible());
        view->syncNowButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(engine().lastSuccessfulSync().has_value(), 20000);
        // The expected text is built from the engine's own date, so the test does not depend on
        // the minute it runs in. The label may follow the engine a little later, hence the retry.
        QTRY_COMPARE(view->lastSyncLabel()->text(),
                     SyncPreferencesView::lastSuccessText(engine().lastSuccessfulSync()));
        QVERIFY(view->lastSyncLabel()->text().startsWith(QStringLiteral("Dernière synchronisation réussie : ")));
        QCOMPARE(view->statusLabel()->text(),
                 QStringLiteral("Données mises à jour dans le dossier de synchronisation."));
    }

    void choosingAnotherFolderWhileOnSwitchesOff()
    {
        switchOn();
        const QString other = root() + QStringLiteral("/other");
        QDir().mkpath(other);
        // Answers the page's request for a folder in place of a dialog, and counts how often it
        // was asked.
        PresetFolderChooser chooser;
        chooser.answers = {other};
        const auto view = page();
        view->chooseButton()->click();
        QCOMPARE(chooser.asked, 1);
        // The folder change arrives queued, so the engine is still on just after the click. Going
        // on with the new folder unasked would write the data to a place the user has not
        // confirmed for sync.
        QTRY_VERIFY_WITH_TIMEOUT(!engine().enabled(), 20000);
        QCOMPARE(view->folderLabel()->text(), other);
        QVERIFY(!view->syncToggle()->isChecked());
        QCOMPARE(view->statusLabel()->text(), folderChanged);
        QCOMPARE(m_pc->folder.chosen(), std::optional(other));
    }

    // With no chooser installed, "Choisir…" opens Qt's own folder dialog in
    // the interface language, where the chosen folder is.
    void folderDialogSpeaksTheInterfaceLanguage_data()
    {
        // Title and explanation are Tavrel's own texts, while the cancel button is Qt's. Checking
        // them together shows that both translations follow the same language.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("French") << "fr"
                                << "Choisir le dossier de synchronisation"
                                << "Tavrel écrit ses données dans le dossier choisi ; votre outil de synchronisation "
                                   "de fichiers le tient à jour sur vos autres ordinateurs."
                                << "Annuler";
        QTest::newRow("Italian") << "it"
                                 << "Scegli la cartella di sincronizzazione"
                                 << "Tavrel scrive i suoi dati nella cartella scelta; il tuo strumento di "
                                    "sincronizzazione dei file la mantiene aggiornata sugli altri computer."
                                 << "Annulla";
        QTest::newRow("Spanish") << "es"
                                 << "Elegir la carpeta de sincronización"
                                 << "Tavrel escribe sus datos en la carpeta elegida; tu herramienta de "
                                    "sincronización de archivos la mantiene al día en tus otros ordenadores."
                                 << "Cancelar";
    }

    void folderDialogSpeaksTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, explanation);
        QFETCH(QString, cancel);
        m_fixture->preferences().set(QStringLiteral("interfaceLanguage"), language);
        QVERIFY(QtTranslations::follow(language));
        // Puts Qt's texts back to French on every way out, including the early returns of failed
        // checks. Qt's translation is process-wide and would otherwise reach the following tests.
        struct French {
            ~French() { QtTranslations::follow(QStringLiteral("fr")); }
        } french;
        const auto view = page();
        ShownFileDialog shown;
        // Set up before the click, because the dialog has come and gone by the time click()
        // returns; the check afterwards works on what was read meanwhile.
        shown.readNext();
        view->chooseButton()->click();
        shown.verifyFolderDialog(title, explanation, cancel, chosen());
        // A failed check inside the helper returns only from the helper, so the test has to stop
        // itself.
        if (QTest::currentTestFailed())
            return;
        // Cancelled: the folder stays.
        QCOMPARE(m_pc->folder.chosen(), std::optional(chosen()));
        m_fixture->preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }

    void includeTogglesAreStoredAtOnce()
    {
        const auto view = page();
        QVERIFY(view->preferencesToggle()->isChecked());
        QVERIFY(view->usageToggle()->isChecked());
        view->preferencesToggle()->click();
        // Comparing with an optional tells a stored false from a preference that was never
        // written, which would be empty.
        QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudIncludePreferences")), std::optional(false));
        QVERIFY(!engine().includePreferences());
        view->usageToggle()->click();
        QCOMPARE(m_fixture->preferences().boolean(QStringLiteral("cloudIncludeUsage")), std::optional(false));
        QVERIFY(!view->usageToggle()->isChecked());
    }

    void lastSuccessInEachLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("French") << "fr" << QStringLiteral("Dernière synchronisation réussie : 5 mars 2026 14:07");
        QTest::newRow("English") << "en" << QStringLiteral("Last successful sync: Mar 5, 2026 2:07 PM");
    }
    void lastSuccessInEachLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        m_fixture->preferences().set(QStringLiteral("interfaceLanguage"), language);
        // Local time, as the page shows it, so the result is the same in each time zone. The 30
        // seconds check that the minute is cut and not rounded: 14:07:30 stays 14:07.
        const QDateTime when(QDate(2026, 3, 5), QTime(14, 7, 30));
        QString shown = SyncPreferencesView::lastSuccessText(secondsSince2001(when));
        // Locale data differ on the kind of space before the day period.
        shown.replace(QChar(0x202f), QLatin1Char(' ')).replace(QChar(0x00a0), QLatin1Char(' '));
        QCOMPARE(shown, expected);
    }

    void showingTwiceAttachesOnce()
    {
        m_store->insertConversation(0, StoreFixture::conversation(QStringLiteral("Première")));
        // Counted rather than written as a number, since the store may hold conversations of its
        // own besides the one just added.
        const qsizetype held = m_store->conversations().size();
        // No page has been shown yet, so the engine has no store and nothing to record. Showing
        // the page is what attaches it.
        QVERIFY(engine().records().isEmpty());
        {
            const auto view = page();
            QTRY_COMPARE_WITH_TIMEOUT(engine().records().size(), held, 10000);
            view->hide();
            view->show();
        }
        // A second store shown later does not take the engine over.
        auto other = m_fixture->makeStore();
        auto second = std::make_unique<SyncPreferencesView>(other.get(), m_pc->engine.get(), &m_pc->network);
        second->show();
        // Captures read the store the engine was first attached to.
        other->insertConversation(0, StoreFixture::conversation(QStringLiteral("Ailleurs")));
        // Two are added so that the counts differ. If both stores start with one conversation,
        // `held` is 2 and this one ends at 3, so a capture from the wrong store would show.
        other->insertConversation(0, StoreFixture::conversation(QStringLiteral("Encore")));
        other->save();
        other->waitForSaves();
        QCOMPARE(engine().records().size(), held);
        m_store->insertConversation(0, StoreFixture::conversation(QStringLiteral("Deuxième")));
        m_store->save();
        m_store->waitForSaves();
        // One more record proves that the engine still follows the first store, even though the
        // page that attached it is gone.
        QTRY_COMPARE_WITH_TIMEOUT(engine().records().size(), held + 1, 10000);
        second.reset();
    }

    void resetSectionBlockedWhileBusyImportingOrSigningOut()
    {
        ResetPreferencesView *section = resetSection();
        QVERIFY(section);
        QVERIFY(section->isEnabled());
        m_store->beginImport();
        QVERIFY(!section->isEnabled());
        m_store->endImport();
        QVERIFY(section->isEnabled());

        // There must be a connection for the sign-out to end. It takes time, so the section is
        // blocked right after the call and free again once the store has finished.
        m_fixture->connect(QStringLiteral("codex"));
        m_store->disconnectCodex();
        QVERIFY(m_store->codexDisconnecting());
        QVERIFY(!section->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!m_store->codexDisconnecting(), 30000);
        QVERIFY(section->isEnabled());

        // A reset held by a sync set-up that does not end.
        online(true);
        // Short enough not to slow the test, long enough for the checks just after the click to
        // see the reset still running.
        engine().setResetDeadlineForTesting(1500ms);
        // With the lookup held, the set-up cannot end. The reset waits for it until the deadline
        // and then gives up with an error.
        m_pc->folder.hold();
        engine().setEnabled(true);
        m_alerts.answer = [](const AlertRequest &) { return 0; };
        section->settingsButton()->click();
        QVERIFY(section->busy());
        QVERIFY(!section->isEnabled());
        QVERIFY(!section->settingsButton()->isEnabled());
        QVERIFY(!section->allButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!section->busy(), 20000);
        QVERIFY(section->isEnabled());
        QVERIFY(section->errorLabel()->isVisible());
        // Only the end is compared, because the label may put other words before the reason.
        QVERIFY(section->errorLabel()->text().endsWith(
            QStringLiteral("La synchronisation est encore occupée. Veuillez réessayer.")));
        QCOMPARE(m_terminations, 0);
    }

    // The section hands the reset its way of closing windows: the others
    // close, the settings window stays to show how the reset went.
    void resetFromTheSectionClosesTheOtherWindows()
    {
        // Stands for some other open window; its content does not matter, only whether it is still
        // open afterwards.
        ZefraWindows::open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer"), [] { return new QWidget; });
        ResetPreferencesView *section = resetSection();
        QVERIFY(section);
        // Held by a sync set-up that does not end, once the windows are closed.
        online(true);
        // Shorter than in the previous test, as nothing is checked while the reset runs, only
        // after it has given up.
        engine().setResetDeadlineForTesting(300ms);
        m_pc->folder.hold();
        engine().setEnabled(true);
        m_alerts.answer = [](const AlertRequest &) { return 0; };
        section->settingsButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!section->busy(), 20000);
        QVERIFY(section->errorLabel()->isVisible());
        QVERIFY(!ZefraWindows::isOpen(QStringLiteral("ArchiveImportView")));
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("settings")));
        QCOMPARE(m_terminations, 0);
    }

    void refusedResetShowsItsSentenceThenCancelKeepsIt()
    {
        // A preview identity makes the reset refuse, so "erase all" can be confirmed here without
        // erasing anything.
        BundleInfo::setForTesting(
            BundleInfo::Values{QStringLiteral("app.zefra.preview"), QStringLiteral("1.0.0"), QStringLiteral("1")});
        ResetPreferencesView *section = resetSection();
        QVERIFY(section);
        // isHidden() asks whether the label itself was hidden, so a window that is not on screen
        // cannot make this pass.
        QVERIFY(section->errorLabel()->isHidden());
        m_alerts.answer = [](const AlertRequest &) { return 0; };
        section->allButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!section->busy(), 10000);
        QCOMPARE(section->errorLabel()->text(), QStringLiteral("Reset is disabled in previews."));
        QVERIFY(section->errorLabel()->isVisible());
        // Checks that the text has a strong red part, over 150 of 255, without fixing the exact
        // shade.
        QCOMPARE(section->errorLabel()->palette().color(QPalette::WindowText).red() > 150, true);
        QVERIFY(section->settingsButton()->isEnabled());
        QVERIFY(section->allButton()->isEnabled());

        m_alerts.answer = [](const AlertRequest &request) { return request.cancelButton; };
        section->settingsButton()->click();
        // A cancelled alert starts nothing, so the section is not busy even for a moment and the
        // earlier error stays readable.
        QVERIFY(!section->busy());
        QCOMPARE(section->errorLabel()->text(), QStringLiteral("Reset is disabled in previews."));
        QVERIFY(!m_store->resetting());
        // One alert for each click: the refusal of the first reset came after its confirmation,
        // not instead of it.
        QCOMPARE(m_alerts.requests.size(), 2);
    }

    void alertTextsOfEachLevel_data()
    {
        QTest::addColumn<bool>("all");
        QTest::addColumn<bool>("syncOn");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("confirm");
        const QString settingsTitle = QStringLiteral("Réinitialiser les réglages et connexions ?");
        // The beginning shared by both settings rows. It ends with a space, so each row can add
        // its own last sentences directly.
        const QString settingsHead = QStringLiteral(
            "Les réglages, personnalisations et connexions seront réinitialisés sur cet ordinateur. Conversations, "
            "projets, agents et statistiques locales seront conservés. La synchronisation sera désactivée et les "
            "tâches mises en pause. ");
        QTest::newRow("settings, sync on")
            << false << true << settingsTitle << settingsHead + QStringLiteral("Confirmez-vous ?")
            << QStringLiteral("Réinitialiser");
        // This computer's file in the sync folder cannot be brought up to date.
        QTest::newRow("settings, sync off with a folder chosen")
            << false << false << settingsTitle
            << settingsHead + QStringLiteral("Les modifications pas encore synchronisées pourront être remplacées par "
                                             "les versions du dossier de synchronisation quand la synchronisation "
                                             "sera réactivée. Confirmez-vous ?")
            << QStringLiteral("Réinitialiser");
        QTest::newRow("all") << true << false
                             << QStringLiteral(
                                    "Effacer Tavrel sur cet ordinateur et dans le dossier de synchronisation ?")
                             << QStringLiteral(
                                    "Cette action est définitive : conversations, corbeille, projets, agents, "
                                    "statistiques, tâches, réglages et connexions seront supprimés, ainsi que les "
                                    "fichiers de synchronisation Tavrel dans le dossier de synchronisation. Fermez "
                                    "Tavrel sur vos autres ordinateurs pour empêcher le renvoi de leurs anciennes "
                                    "données. Votre outil de synchronisation propagera la suppression. L’application "
                                    "et les fichiers que vous avez créés ou exportés ailleurs seront conservés.")
                             << QStringLiteral("Tout effacer");
    }
    void alertTextsOfEachLevel()
    {
        QFETCH(bool, all);
        QFETCH(bool, syncOn);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, confirm);
        if (syncOn) {
            // Attached before switching on, so the engine has the store from the start. The other
            // rows leave sync off with the folder from init() still chosen.
            m_pc->attach(m_store.get());
            switchOn();
        }
        ResetPreferencesView *section = resetSection();
        QVERIFY(section);
        (all ? section->allButton() : section->settingsButton())->click();
        // The default answer cancels, so even the full erase only leaves its request behind to be
        // examined.
        QCOMPARE(m_alerts.requests.size(), 1);
        const AlertRequest request = m_alerts.requests.first();
        QCOMPARE(request.title, title);
        QCOMPARE(request.informativeText, message);
        QCOMPARE(request.buttons, (QStringList{confirm, QStringLiteral("Annuler")}));
        QCOMPARE(request.destructiveButton, 0);
        QCOMPARE(request.cancelButton, 1);
        QVERIFY(!section->busy());
        QVERIFY(!m_store->resetting());
        // The box asks its question once, then explains.
        std::unique_ptr<QMessageBox> box(MessageBoxAlertPresenter::makeBox(section, request));
        QCOMPARE(box->text(), title);
        QCOMPARE(box->informativeText(), message);
    }

    void screenshots()
    {
        const QString folder = qEnvironmentVariable("TAVREL_SHOTS");
        if (folder.isEmpty())
            QSKIP("set TAVREL_SHOTS to a folder to save the pages");
        QDir().mkpath(folder);
        // The pause lets the layout and painting settle before the picture is taken. A failed save
        // ends only this function, not the test.
        const auto save = [&](QWidget *widget, const QString &name) {
            QTest::qWait(300);
            QVERIFY(widget->grab().save(folder + QLatin1Char('/') + name));
        };
        // The sync page in the settings window, as the application opens it.
        SettingsPages::registerPage(SettingsSection::sync, [this](AssistantStore *store) {
            return new SyncPreferencesView(store, m_pc->engine.get(), &m_pc->network);
        });
        const auto shoot = [&](const QString &name) {
            ZefraWindows::settings(m_store.get(), SettingsSection::sync);
            save(ZefraWindows::controller(QStringLiteral("settings"))->window(), name);
        };
        // The change is delivered before make(), so the new engine starts without a folder and the
        // picture shows the plain off state, not the message about a changed folder.
        m_pc->folder.choose(std::nullopt);
        QCoreApplication::processEvents();
        m_pc->make(m_fixture->preferences(), m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        online(true);
        shoot(QStringLiteral("sync-off-no-folder.png"));
        // The page holds a plain pointer to the engine, so its window is closed before make() puts
        // another one in place.
        ZefraWindows::close(QStringLiteral("settings"));
        m_pc->folder.choose(chosen());
        QCoreApplication::processEvents(); // the folder change arrives queued
        m_pc->make(m_fixture->preferences(), m_fixture->xdg.dataFolder() + QStringLiteral("/sync-state.json"));
        m_pc->reachability->report(true); // the new engine hears the network
        QTest::qWait(200);
        // Keeps the set-up from ending, so the connecting state lasts long enough for its picture.
        m_pc->folder.hold();
        engine().setEnabled(true);
        QVERIFY(engine().connecting());
        shoot(QStringLiteral("sync-connecting.png"));
        ZefraWindows::close(QStringLiteral("settings"));
        m_pc->folder.release();
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
        // The gate is open here, so the pass can be waited for. The next picture then shows a page
        // after a finished pass.
        Async::waitFor(engine().synchronize(true));
        shoot(QStringLiteral("sync-running.png"));
        ZefraWindows::close(QStringLiteral("settings"));
        // Removes the closed sync window completely before another one opens under the same name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The reset section where the application shows it: at the end of the
        // general page.
        BundleInfo::setForTesting(
            BundleInfo::Values{QStringLiteral("app.zefra.preview"), QStringLiteral("1.0.0"), QStringLiteral("1")});
        // This section keeps its own surroundings, without the test's counter for terminations.
        // The preview identity set above is what turns the confirmed reset further down into a
        // refusal.
        SettingsPages::registerPart(QStringLiteral("reset"),
                                    [](AssistantStore *store) { return new ResetPreferencesView(store); });
        ZefraWindows::open(QStringLiteral("settings"), QStringLiteral("Réglages"),
                           [this] { return new GeneralPreferencesView(m_store.get()); });
        QWidget *window = ZefraWindows::controller(QStringLiteral("settings"))->window();
        auto *section = window->findChild<ResetPreferencesView *>();
        QVERIFY(section);
        // The confirmation of the full erase, as the message box shows it.
        section->allButton()->click();
        QVERIFY(!m_alerts.requests.isEmpty());
        {
            std::unique_ptr<QMessageBox> box(MessageBoxAlertPresenter::makeBox(window, m_alerts.requests.last()));
            box->show();
            QVERIFY(QTest::qWaitForWindowExposed(box.get(), TAVREL_TEST_WAIT_MS));
            save(box.get(), QStringLiteral("reset-confirmation.png"));
        }
        // Confirmed this time, so the refusal appears in the section for the last picture.
        m_alerts.answer = [](const AlertRequest &) { return 0; };
        section->settingsButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!section->busy(), 10000);
        auto *scroll = window->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // The error line makes the page longer. The scroll bar's maximum is right only after the
        // new layout, and without the pause the picture could stop short of the end.
        QTest::qWait(100);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        save(window, QStringLiteral("reset-error.png"));
        SettingsPages::clear();
    }
};

QTEST_MAIN(SyncPagesTest)
#include "SyncPagesTest.moc"
