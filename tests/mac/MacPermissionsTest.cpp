#include "Tavrel/mac/MacPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/mac/MacTestSupport.h"

#include <QSignalSpy>
#include <QTest>

class MacPermissionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void allows()
    {
        const QList<MacAction> refusedInReadOnly{MacAction::writeFile,  MacAction::runCommand, MacAction::click,
                                                 MacAction::homeAction, MacAction::openApp,    MacAction::typeText};
        for (const MacAction action : MacAction::allCases()) {
            QCOMPARE(MacPermissionMode(MacPermissionMode::readOnly).allows(action), action.isReadAction());
            QVERIFY(MacPermissionMode(MacPermissionMode::confirmChanges).allows(action));
            QVERIFY(MacPermissionMode(MacPermissionMode::fullAccess).allows(action));
        }
        for (const MacAction action : refusedInReadOnly)
            QVERIFY(!MacPermissionMode(MacPermissionMode::readOnly).allows(action));
        for (const MacAction action : {MacAction::reply, MacAction::screenshot, MacAction::homeStatus})
            QVERIFY(MacPermissionMode(MacPermissionMode::readOnly).allows(action));
        QCOMPARE(MacPermissionMode::readActions().size(), 7);
    }

    void storedValue_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("mode");
        QTest::newRow("missing") << QJsonValue() << "confirmChanges";
        QTest::newRow("readOnly") << QJsonValue(QStringLiteral("readOnly")) << "readOnly";
        QTest::newRow("fullAccess") << QJsonValue(QStringLiteral("fullAccess")) << "fullAccess";
        QTest::newRow("other letter case") << QJsonValue(QStringLiteral("FullAccess")) << "confirmChanges";
        QTest::newRow("not a string") << QJsonValue(2) << "confirmChanges";
    }

    void storedValue()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, mode);
        MacSandbox sandbox;
        if (!stored.isUndefined())
            Preferences::standard().set(QStringLiteral("macPermissionMode"), stored);
        QCOMPARE(MacPermissions().mode().rawValue(), mode);
    }

    void chooseWithoutDialog()
    {
        MacSandbox sandbox;
        PresetPrompter prompter;
        MacPermissions permissions;
        QSignalSpy changed(&permissions, &MacPermissions::modeChanged);
        finishVoid(permissions.choose(MacPermissionMode::readOnly));
        QCOMPARE(permissions.mode(), MacPermissionMode(MacPermissionMode::readOnly));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("macPermissionMode")), QStringLiteral("readOnly"));
        QCOMPARE(changed.count(), 1);
        QVERIFY(prompter.shown.isEmpty());
    }

    void fullAccessNeedsConfirmation()
    {
        MacSandbox sandbox;
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::cancel(), PresetPrompter::once()};
        MacPermissions permissions;
        finishVoid(permissions.choose(MacPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), MacPermissionMode(MacPermissionMode::confirmChanges));
        QVERIFY(!Preferences::standard().contains(QStringLiteral("macPermissionMode")));
        QCOMPARE(prompter.shown.size(), 1);
        QCOMPARE(prompter.shown.first().title, QStringLiteral("Activer « Tout autoriser » ?"));
        QCOMPARE(prompter.shown.first().approvalButton, QStringLiteral("Activer"));
        QVERIFY(!prompter.shown.first().scope);

        finishVoid(permissions.choose(MacPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), MacPermissionMode(MacPermissionMode::fullAccess));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("macPermissionMode")),
                 QStringLiteral("fullAccess"));
        // Already full access: no second confirmation.
        finishVoid(permissions.choose(MacPermissionMode::fullAccess));
        QCOMPARE(prompter.shown.size(), 2);
    }

    void lockedRefusesFullAccess()
    {
        MacSandbox sandbox;
        PresetPrompter prompter;
        prompter.answers = {PresetPrompter::once()};
        TavrelPrivacy::shared().setLocked(true);
        MacPermissions permissions;
        finishVoid(permissions.choose(MacPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), MacPermissionMode(MacPermissionMode::confirmChanges));
        QVERIFY(prompter.shown.isEmpty());
    }
};

QTEST_GUILESS_MAIN(MacPermissionsTest)
#include "MacPermissionsTest.moc"
