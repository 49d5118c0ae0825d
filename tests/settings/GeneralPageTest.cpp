#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/services/TavrelDiagnostics.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "tests/windows/WindowsFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lives as long as the process: the notifier keeps the first one it sees.
RecordingNotifications &notifications()
{
    static RecordingNotifications *recording = new RecordingNotifications;
    return *recording;
}

} // namespace

class GeneralPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;

    AssistantStore &store() { return *m_world->store; }

private Q_SLOTS:
    void initTestCase() { DesktopNotifications::setShared(&notifications()); }
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        SettingsPages::clear();
    }
    void cleanup()
    {
        m_world.reset();
        SettingsPages::clear();
    }

    void resetDisablesTheSettingsOnly()
    {
        SettingsPages::registerPart(QStringLiteral("reset"), [](AssistantStore *) {
            auto *reset = new QPushButton(QStringLiteral("Réinitialiser"));
            reset->setObjectName(QStringLiteral("resetSection"));
            return reset;
        });
        GeneralPreferencesView page(&store());
        Async::waitFor(store().prepareForReset());
        QVERIFY(!page.settingsGroup()->isEnabled());
        QVERIFY(!page.themePicker()->isEnabled());
        QVERIFY(!page.creativitySlider()->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("showOnboarding"))->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("exportDiagnostics"))->isEnabled());
        QVERIFY(page.findChild<QPushButton *>(QStringLiteral("resetSection"))->isEnabled());
    }

    void notificationsSwitch()
    {
        store().setNotifications(true);
        GeneralPreferencesView page(&store());
        QVERIFY(page.notificationsSwitch()->isChecked());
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
        QSignalSpy changed(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged);
        const bool permissive = store().permissive();
        page.permissiveSwitch()->click();
        QCOMPARE(store().permissive(), !permissive);
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("permissive"), permissive), !permissive);
        QCOMPARE(changed.size(), 0);

        page.creativitySlider()->setValue(GeneralPreferencesView::sliderPosition(0.37));
        QCOMPARE(store().temperature(), 0.37);
        QCOMPARE(Preferences::standard().doubleValue(QStringLiteral("temperature")), 0.37);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(page.creativityValue()->text(), QStringLiteral("0,4"));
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
        Q_EMIT picker->activated(0);
        QCOMPARE(store().interfaceLanguage(), QStringLiteral("auto"));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("interfaceLanguage")), QStringLiteral("auto"));
        GeneralPreferencesView again(&store());
        QCOMPARE(again.languagePicker()->currentText(), QStringLiteral("Automatique"));
    }

    void diagnosticsFile()
    {
        QTemporaryDir folder;
        PresetFilePanels panels;
        const QString path = folder.filePath(QStringLiteral("diag.json"));
        panels.saveLocation = path;
        store().newConversation();
        store().setDraft(QStringLiteral("MESSAGE-SECRET-42"));
        store().createProject(QStringLiteral("PROJET-SECRET-7"), QStringLiteral("consignes"));
        Preferences::standard().set(QStringLiteral("automaticRoutingPolicy"), QStringLiteral("n'importe quoi"));

        TavrelDiagnostics::exportDiagnostics(store());
        QCOMPARE(panels.proposedNames, QStringList{QStringLiteral("Tavrel-diagnostic.json")});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        QVERIFY(!bytes.contains("SECRET"));
        const QJsonObject summary = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(summary.keys(), (QStringList{"appleAvailable", "application", "architecture", "automaticPolicy",
                                              "connectedServices", "conversations", "iCloudEnabled", "macOS",
                                              "permissions", "projects", "schema", "usageEntries", "version"}));
        QCOMPARE(summary.value("automaticPolicy").toString(), QStringLiteral("balanced"));
        QCOMPARE(summary.value("architecture").toString(), QSysInfo::currentCpuArchitecture());
        QCOMPARE(summary.value("version").toString(), BundleInfo::version());
        QCOMPARE(summary.value("projects").toInt(), 1);
        QVERIFY(bytes.indexOf("\"accessibility\"") < bytes.indexOf("\"screen\""));
        // With only the local model able to answer.
        QCOMPARE(summary.value("connectedServices").toArray(), QJsonArray{QStringLiteral("apple")});

        // A second export replaces the first.
        store().createProject(QStringLiteral("Autre"), QString());
        TavrelDiagnostics::exportDiagnostics(store());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("projects").toInt(), 2);
    }

    void diagnosticsFailure()
    {
        QTemporaryDir folder;
        PresetFilePanels panels;
        // The chosen folder is a file: nothing can be written there.
        const QString notFolder = folder.filePath(QStringLiteral("fichier"));
        QFile plain(notFolder);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        panels.saveLocation = notFolder + QStringLiteral("/diag.json");
        TavrelDiagnostics::exportDiagnostics(store());
        QCOMPARE(store().errorMessage(),
                 std::optional<QString>(QStringLiteral("Le diagnostic n’a pas pu être exporté.")));

        // Cancelled: nothing written, nothing said.
        store().setErrorMessage(std::nullopt);
        panels.saveLocation.reset();
        TavrelDiagnostics::exportDiagnostics(store());
        QVERIFY(!store().errorMessage());
        QCOMPARE(panels.proposedNames.size(), 2);
    }
};

QTEST_MAIN(GeneralPageTest)
#include "GeneralPageTest.moc"
