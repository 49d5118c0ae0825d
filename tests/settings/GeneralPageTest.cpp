/*
 * Checks the general settings page and the diagnostics file that can be exported from it. The page
 * tests build a GeneralPreferencesView on the fixture's store, work its controls and compare the
 * store with the saved preferences. The diagnostics tests let PresetFilePanels choose the path,
 * run exportSummary and parse what was written, some of them while the library or the usage
 * journal is still held back in loading. Notifications, settings parts, the journal and the sync
 * engine are shared by the process, so tests compare with a starting count or put the state back.
 */
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/services/TavrelDiagnostics.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/usage/UsageJournal.h"
#include "tests/windows/WindowsFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSlider>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lives as long as the process: the notifier keeps the first one it sees.
RecordingNotifications &notifications()
{
    // Created on first use and never deleted, so no destructor runs at exit while the notifier may
    // still hold it. Its counters run on from one test to the next, which is why
    // notificationsSwitch counts from a starting value.
    static RecordingNotifications *recording = new RecordingNotifications;
    return *recording;
}

} // namespace

class GeneralPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

    // Reaches through the fixture at each call, so the reference must not be kept beyond cleanup,
    // which destroys the fixture.
    AssistantStore &store() { return *m_world->store; }

private Q_SLOTS:
    // Runs once, before the first init, so the recorder is already in place when a fixture or a
    // page first uses notifications.
    void initTestCase() { DesktopNotifications::setShared(&notifications()); }
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        // Registered parts belong to the process, not to the page. They are cleared before and
        // after a test so that the button registered in resetDisablesTheSettingsOnly appears
        // nowhere else.
        SettingsPages::clear();
    }
    void cleanup()
    {
        m_world.reset();
        SettingsPages::clear();
    }

    // During a reset the settings themselves are frozen, while onboarding, the diagnostics export
    // and the reset section stay usable, so the user can still act.
    void resetDisablesTheSettingsOnly()
    {
        // Registered before the page is built so that the page can take the part in. The button is
        // made without a parent and found later as a child of the page.
        SettingsPages::registerPart(QStringLiteral("reset"), [](AssistantStore *) {
            auto *reset = new QPushButton(QStringLiteral("Réinitialiser"));
            reset->setObjectName(QStringLiteral("resetSection"));
            return reset;
        });
        GeneralPreferencesView page(&store());
        // The page already exists at this point, so it has to react to the store's change and not
        // merely read the state when it is built.
        Async::waitFor(store().prepareForReset());
        QVERIFY(!page.settingsGroup()->isEnabled());
        QVERIFY(!page.themePicker()->isEnabled());
        QVERIFY(!page.creativitySlider()->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("showOnboarding"))->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("exportDiagnostics"))->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("resetSection"))->isEnabled());
    }

    // Permission is asked for only when notifications are switched on: off adds nothing, on adds
    // one, and a second round of off and on makes two.
    void notificationsSwitch()
    {
        store().setNotifications(true);
        GeneralPreferencesView page(&store());
        QVERIFY(page.notificationsSwitch()->isChecked());
        // The recorder is shared by the test functions, so only the difference from this number is
        // meaningful.
        const int asked = notifications().permissionRequests;
        page.notificationsSwitch()->click();
        QVERIFY(!store().notifications());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("notifications")), std::optional<bool>(false));
        QCOMPARE(notifications().permissionRequests, asked);
        page.notificationsSwitch()->click();
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("notifications")), std::optional<bool>(true));
        QCOMPARE(notifications().permissionRequests, asked + 1);
        page.notificationsSwitch()->click();
        page.notificationsSwitch()->click();
        QCOMPARE(notifications().permissionRequests, asked + 2);
    }

    // The sensitive mode stays on this computer; the creativity announces
    // its change to the sync.
    void modelSettingsSave()
    {
        GeneralPreferencesView page(&store());
        // Listens to the notifier shared by the process, created before the first click so that no
        // announcement is missed.
        QSignalSpy changed(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
        const bool permissive = store().permissive();
        page.permissiveSwitch()->click();
        QCOMPARE(store().permissive(), !permissive);
        // The old value is passed as the fallback, so a preference that was never written returns
        // it and fails the check.
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("permissive"), permissive), !permissive);
        QCOMPARE(changed.size(), 0);

        // sliderPosition turns the temperature into the slider's whole-number scale, and the page
        // turns it back. 0.37 has to survive the round trip, so the scale must be at least as fine
        // as hundredths.
        page.creativitySlider()->setValue(GeneralPreferencesView::sliderPosition(0.37));
        QCOMPARE(store().temperature(), 0.37);
        QCOMPARE(Preferences::standard().doubleValue(QStringLiteral("temperature")), 0.37);
        QCOMPARE(changed.size(), 1);
        // The label shows one decimal with a French comma: 0.37 appears as 0,4 while the store
        // keeps the exact value.
        QCOMPARE(page.creativityValue()->text(), QStringLiteral("0,4"));
        // The slider itself limits a value below its minimum, so five steps too low still gives
        // the lowest temperature, 0.1.
        page.creativitySlider()->setValue(page.creativitySlider()->minimum() - 5);
        QCOMPARE(store().temperature(), 0.1);
        QCOMPARE(page.creativityValue()->text(), QStringLiteral("0,1"));
    }

    void automaticLanguageIsStored()
    {
        store().setInterfaceLanguage(QStringLiteral("fr"));
        GeneralPreferencesView page(&store());
        QComboBox *picker = page.languagePicker();
        QCOMPARE(picker->currentData().toString(), QStringLiteral("fr"));
        picker->setCurrentIndex(0);
        // Changing the index from code does not emit activated, the signal sent when a user picks
        // an entry, so the test emits it.
        Q_EMIT picker->activated(0);
        QCOMPARE(store().interfaceLanguage(), QStringLiteral("auto"));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("auto"));
        // A second page on the same store shows that "auto" is kept as a choice of its own and not
        // replaced by the language it resolves to.
        GeneralPreferencesView again(&store());
        QCOMPARE(again.languagePicker()->currentText(), QStringLiteral("Automatique"));
    }

    // Reads the exported file in detail: which members it has, what falls back to a default, that
    // private texts stay out, and that a second export takes the place of the first.
    void diagnosticsFile()
    {
        QTemporaryDir folder;
        PresetFilePanels panels;
        const QString path = folder.filePath(QStringLiteral("diag.json"));
        panels.saveLocation = path;
        store().newConversation();
        // Both the draft and the project's name contain "SECRET", so one search through the raw
        // bytes shows whether either of them leaked.
        store().setDraft(QStringLiteral("MESSAGE-SECRET-42"));
        store().createProject(QStringLiteral("PROJET-SECRET-7"), QStringLiteral("consignes"));
        // An unknown policy, which the summary has to report as "balanced" instead of passing the
        // text on.
        Preferences::standard().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("n'importe quoi"));

        Async::waitFor(TavrelDiagnostics::exportSummary(store()));
        QCOMPARE(panels.proposedNames, QStringList{QStringLiteral("Tavrel-diagnostic.json")});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        QVERIFY(!bytes.contains("SECRET"));
        const QJsonObject summary = QJsonDocument::fromJson(bytes).object();
        // QJsonObject gives its keys sorted, so this list is alphabetical whatever the order in
        // the file. It is complete: a new member in the summary fails here and has to be added on
        // purpose.
        QCOMPARE(summary.keys(), (QStringList{"appleAvailable", "application", "architecture", "automaticPolicy",
                                              "connectedServices", "conversations", "iCloudEnabled", "macOS",
                                              "permissions", "projects", "schema", "usageEntries", "version"}));
        QCOMPARE(summary.value("automaticPolicy").toString(), QStringLiteral("balanced"));
        QCOMPARE(summary.value("architecture").toString(), QSysInfo::currentCpuArchitecture());
        QCOMPARE(summary.value("version").toString(), BundleInfo::version());
        QCOMPARE(summary.value("projects").toInt(), 1);
        // Within the permissions the order matters, and it can only be seen in the raw text, since
        // parsing sorts the keys.
        QVERIFY(bytes.indexOf("\"accessibility\"") < bytes.indexOf("\"screen\""));
        // With only the local model able to answer.
        QCOMPARE(summary.value("connectedServices").toArray(), QJsonArray{QStringLiteral("apple")});

        // A second export replaces the first.
        store().createProject(QStringLiteral("Autre"), QString());
        Async::waitFor(TavrelDiagnostics::exportSummary(store()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // One project from before and one just added make 2. Leftovers of the first file would
        // make the JSON unreadable and give 0.
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("projects").toInt(), 2);
    }

    // Started while the library loads, the counts are still the whole
    // library's.
    void diagnosticsCountTheWholeLibrary()
    {
        QTemporaryDir folder;
        PresetFilePanels panels;
        const QString path = folder.filePath(QStringLiteral("diag.json"));
        panels.saveLocation = path;
        // Three conversations and one project: these are the numbers the summary must report, and
        // an export that did not wait for the load could not know them.
        Library library;
        for (const QString &title : {QStringLiteral("Une"), QStringLiteral("Deux"), QStringLiteral("Trois")}) {
            Conversation conversation;
            conversation.title = title;
            conversation.messages = {ChatMessage(QStringLiteral("user"), title)};
            library.conversations.append(conversation);
        }
        library.projects = {Project(QStringLiteral("Jardin"))};
        WindowsFixture::HeldDecode held;
        m_world->loadingStore(library, held);
        QVERIFY(store().loading());
        // The coroutine starts running at once and stops at its first wait, so the export is under
        // way while the library is still held.
        QCoro::Task<void> exporting = TavrelDiagnostics::exportSummary(store());
        // The user is asked for the place without waiting for the library; only the writing waits.
        // That is why the panel has been used here but no file exists yet.
        QTRY_COMPARE_WITH_TIMEOUT(panels.proposedNames.size(), 1, 60000);
        QVERIFY(!QFile::exists(path));
        held.open();
        // A Task cannot be copied, so it is moved into waitFor, and exporting is not to be used
        // afterwards.
        Async::waitFor(std::move(exporting));
        QVERIFY(!store().loading());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject summary = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(summary.value("conversations").toInt(), 3);
        QCOMPARE(summary.value("projects").toInt(), 1);
    }

    // The usage count and the sync switch are the real ones, read once the
    // journal's first read is in (never 0 while it runs); the panel offers
    // JSON files only and says what the file holds; no configured key or
    // token reaches the file.
    void diagnosticsReadTheJournalAndTheSync()
    {
        // A journal of three events on disk, read anew by the shared journal.
        UsageJournal::resetSharedForTesting();
        QJsonArray events;
        for (int i = 0; i < 3; ++i)
            events.append(
                UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 10, 20, std::nullopt, 1.5).toJson());
        // The journal's folder may not exist yet in a fresh fixture, and opening the file for
        // writing would not create it.
        QDir().mkpath(QFileInfo(UsageJournal::defaultFile()).path());
        QFile journalFile(UsageJournal::defaultFile());
        QVERIFY(journalFile.open(QIODevice::WriteOnly));
        journalFile.write(QJsonDocument(events).toJson());
        journalFile.close();
        // Shared ownership, because the journal's read may still be waiting on the semaphore after
        // this function has returned.
        auto gate = std::make_shared<QSemaphore>();
        // The order of these three lines matters: the gate is set, shared() creates the journal
        // and starts its read behind it, and then the gate is removed so that later journals read
        // freely.
        UsageJournal::setLoadGateForTesting([gate] { gate->acquire(); });
        UsageJournal::shared();
        UsageJournal::setLoadGateForTesting({});
        // A failed check must not leave the shared journal's read held: the
        // program's end waits for it.
        const auto ungate = qScopeGuard([gate] { gate->release(1000); });
        QVERIFY(!UsageJournal::shared().isLoaded());
        // The in-memory keychain of the fixture: nothing here blocks on it.
        m_world->keychain->save(QStringLiteral("app.zefra.gpt"), QStringLiteral("apiKey"), "sk-CLE-SECRETE-123");

        QTemporaryDir folder;
        PresetFilePanels panels;
        const QString path = folder.filePath(QStringLiteral("diag.json"));
        panels.saveLocation = path;
        bool finished = false;
        // The store and the flag are passed as parameters, not captured. Parameters live in the
        // coroutine's frame, while captures would vanish with the lambda object at the end of this
        // statement, before the export has finished.
        Async::detach([](AssistantStore &store, bool &done) -> QCoro::Task<void> {
            co_await TavrelDiagnostics::exportSummary(store);
            done = true;
        }(store(), finished));
        // Checked without waiting: the panel is asked for before the export first pauses for the
        // journal.
        QCOMPARE(panels.saveRequests.size(), 1);
        QCOMPARE(panels.saveRequests.first().nameFilters, QStringList{QStringLiteral("JSON (*.json)")});
        QCOMPARE(panels.saveRequests.first().message, TavrelDiagnostics::panelMessage());
        QVERIFY(panels.saveRequests.first().message.startsWith(QStringLiteral("Ce diagnostic contient")));
        // Still reading: nothing written yet.
        QVERIFY(!finished);
        QVERIFY(!QFile::exists(path));
        // One permit lets the single waiting read through; only then can the export go on and
        // write its file.
        gate->release();
        QTRY_VERIFY(finished);
        QCOMPARE(UsageJournal::shared().events().size(), 3);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const QJsonObject summary = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(summary.value("usageEntries").toInt(), 3);
        // Compared with the engine's present state instead of a fixed value; the part below
        // switches it both ways.
        QCOMPARE(summary.value("iCloudEnabled").toBool(), FolderSync::shared().enabled());
        QVERIFY(!bytes.contains("SECRETE"));
        QVERIFY(!bytes.contains("sk-"));

        // The switch is the sync engine's own, read when the summary is
        // taken. A folder is chosen, through the engine's own folder layer:
        // the engine outlives this function's preferences, and without a
        // folder its setup switches it off again.
        FolderSync &sync = FolderSync::shared();
        // The status the engine gives after its folder changes. Waiting for this text is how the
        // test knows that the change has been taken in, both here and at the end.
        const QString changedFolder =
            QStringLiteral("Le dossier de synchronisation a changé. Réactivez la synchronisation pour le dossier "
                           "souhaité.");
        QTemporaryDir syncRoot;
        // The folder has to be chosen, and the change taken in, before the engine is switched on:
        // a change of folder asks the user to activate the sync again.
        sync.syncFolder().choose(syncRoot.path());
        // The engine takes the change from its event queue.
        QTRY_COMPARE_WITH_TIMEOUT(sync.status(), std::optional<QString>(changedFolder), 60000);
        // The snapshot is taken straight after this, before the setup is over, so it shows the
        // switch itself and not the outcome of connecting.
        sync.setEnabled(true);
        QCOMPARE(TavrelDiagnostics::snapshot(store()).value("iCloudEnabled").toBool(), true);
        // Its setup, begun on the network's first report and once over,
        // keeps it on.
        QTRY_VERIFY_WITH_TIMEOUT(ZefraNetwork::shared().reported() && !sync.connecting(), 60000);
        // On failure the engine's own status is printed, which tells why the setup switched it
        // off.
        QVERIFY2(sync.enabled(), qPrintable(sync.status().value_or(QString())));
        // Offline, the setup waits for the network; online, it found the folder.
        if (sync.status() != std::optional<QString>(QStringLiteral(
                                 "En attente du réseau. La synchronisation reprendra automatiquement.")))
            QCOMPARE(sync.folder(), std::optional<QString>(syncRoot.filePath(QStringLiteral("ZefraState"))));
        QCOMPARE(TavrelDiagnostics::snapshot(store()).value("iCloudEnabled").toBool(), true);
        // Switched off before the folder is taken away, so the engine is idle when the next change
        // reaches it.
        sync.setEnabled(false);
        QCOMPARE(TavrelDiagnostics::snapshot(store()).value("iCloudEnabled").toBool(), false);
        // No folder for the functions that follow: the engine forgets this one.
        sync.syncFolder().choose(QString());
        QTRY_COMPARE_WITH_TIMEOUT(sync.status(), std::optional<QString>(changedFolder), 60000);
        QVERIFY(!sync.folder());
        QVERIFY(!sync.syncFolder().chosen());
        // Drops the journal with the three events, so later functions do not count them in their
        // summaries.
        UsageJournal::resetSharedForTesting();
    }

    // Two ways of ending without a file: a write that fails has to be reported to the user, while
    // a cancelled panel stays silent.
    void diagnosticsFailure()
    {
        QTemporaryDir folder;
        PresetFilePanels panels;
        // The chosen folder is a file: nothing can be written there.
        const QString notFolder = folder.filePath(QStringLiteral("fichier"));
        QFile plain(notFolder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // A path below a regular file cannot be created whatever the user's rights, so this fails
        // even where a read-only folder would not.
        panels.saveLocation = notFolder + QStringLiteral("/diag.json");
        Async::waitFor(TavrelDiagnostics::exportSummary(store()));
        QCOMPARE(store().errorMessage(),
                 std::optional<QString>(QStringLiteral("Le diagnostic n’a pas pu être exporté.")));

        // Cancelled: nothing written, nothing said.
        store().setErrorMessage(std::nullopt);
        // An empty answer stands for a cancelled panel. The message was cleared just before, so an
        // error found now could only come from this export.
        panels.saveLocation.reset();
        Async::waitFor(TavrelDiagnostics::exportSummary(store()));
        QVERIFY(!store().errorMessage());
        // Both exports opened the panel, the cancelled one too, so its silence does not mean that
        // the export never ran.
        QCOMPARE(panels.proposedNames.size(), 2);
    }
};

QTEST_MAIN(GeneralPageTest)
#include "GeneralPageTest.moc"
