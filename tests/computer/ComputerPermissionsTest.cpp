/*
 * Checks which actions each permission mode allows, how the stored preference is turned into a
 * mode, and how choose changes and saves it. Tests that touch preferences create a ComputerSandbox
 * first, so it outlives the permissions and the prompter declared after it. Where a dialog
 * matters, the prompter's queued answers decide the outcome, and its shown list tells whether the
 * user was asked.
 */
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QSignalSpy>
#include <QTest>

class ComputerPermissionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void allows()
    {
        // These actions are named one by one because the loop below compares allows with
        // isReadAction. If writeFile were wrongly marked as a read action, that comparison would
        // still hold, but this list would fail.
        const QList<ComputerAction> refusedInReadOnly{ComputerAction::writeFile,  ComputerAction::runCommand, ComputerAction::click,
                                                 ComputerAction::homeAction, ComputerAction::openApp,    ComputerAction::typeText};
        for (const ComputerAction action : ComputerAction::allCases()) {
            QCOMPARE(ComputerPermissionMode(ComputerPermissionMode::readOnly).allows(action), action.isReadAction());
            QVERIFY(ComputerPermissionMode(ComputerPermissionMode::confirmChanges).allows(action));
            QVERIFY(ComputerPermissionMode(ComputerPermissionMode::fullAccess).allows(action));
        }
        for (const ComputerAction action : refusedInReadOnly)
            QVERIFY(!ComputerPermissionMode(ComputerPermissionMode::readOnly).allows(action));
        for (const ComputerAction action : {ComputerAction::reply, ComputerAction::screenshot, ComputerAction::homeStatus})
            QVERIFY(ComputerPermissionMode(ComputerPermissionMode::readOnly).allows(action));
        // Pins the number of read actions, so adding one requires a deliberate change here.
        QCOMPARE(ComputerPermissionMode::readActions().size(), 7);
    }

    void storedValue_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("mode");
        QTest::newRow("missing") << QJsonValue() << "confirmChanges";
        QTest::newRow("readOnly") << QJsonValue(QStringLiteral("readOnly")) << "readOnly";
        QTest::newRow("fullAccess") << QJsonValue(QStringLiteral("fullAccess")) << "fullAccess";
        // Names are matched with their exact letter case. An unknown name falls back to asking for
        // confirmation, never to full access.
        QTest::newRow("other letter case") << QJsonValue(QStringLiteral("FullAccess")) << "confirmChanges";
        QTest::newRow("not a string") << QJsonValue(2) << "confirmChanges";
    }

    void storedValue()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, mode);
        ComputerSandbox sandbox;
        if (!stored.isUndefined())
            Preferences::standard().set(QStringLiteral("macPermissionMode"), stored);
        // The object is created after the preference is set, so its mode comes from the stored
        // value.
        QCOMPARE(ComputerPermissions().mode().rawValue(), mode);
    }

    void chooseWithoutDialog()
    {
        ComputerSandbox sandbox;
        PresetPrompter prompter;
        ComputerPermissions permissions;
        // The spy is connected before the choice, so the signal sent by choose is counted.
        QSignalSpy changed(&permissions, &ComputerPermissions::modeChanged);
        finishVoid(permissions.choose(ComputerPermissionMode::readOnly));
        QCOMPARE(permissions.mode(), ComputerPermissionMode(ComputerPermissionMode::readOnly));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("macPermissionMode")), QStringLiteral("readOnly"));
        QCOMPARE(changed.count(), 1);
        // Moving to a stricter mode takes effect, is saved and is announced without asking.
        QVERIFY(prompter.shown.isEmpty());
    }

    void fullAccessNeedsConfirmation()
    {
        ComputerSandbox sandbox;
        PresetPrompter prompter;
        // The answers are used in order: the first choice is cancelled, the second approved.
        prompter.answers = {PresetPrompter::cancel(), PresetPrompter::once()};
        ComputerPermissions permissions;
        finishVoid(permissions.choose(ComputerPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), ComputerPermissionMode(ComputerPermissionMode::confirmChanges));
        // A cancelled choice writes nothing, not even the mode that stays in force.
        QVERIFY(!Preferences::standard().contains(QStringLiteral("macPermissionMode")));
        QCOMPARE(prompter.shown.size(), 1);
        QCOMPARE(prompter.shown.first().title, QStringLiteral("Activer « Tout autoriser » ?"));
        QCOMPARE(prompter.shown.first().approvalButton, QStringLiteral("Activer"));
        QVERIFY(!prompter.shown.first().scope);

        finishVoid(permissions.choose(ComputerPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), ComputerPermissionMode(ComputerPermissionMode::fullAccess));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("macPermissionMode")),
                 QStringLiteral("fullAccess"));
        // Already full access: no second confirmation.
        finishVoid(permissions.choose(ComputerPermissionMode::fullAccess));
        // One dialog was cancelled and one approved; the third choice added none.
        QCOMPARE(prompter.shown.size(), 2);
    }

    void lockedRefusesFullAccess()
    {
        ComputerSandbox sandbox;
        PresetPrompter prompter;
        // An approval is queued, so the unchanged mode comes from the lock and not from a missing
        // answer.
        prompter.answers = {PresetPrompter::once()};
        TavrelPrivacy::shared().setLocked(true);
        ComputerPermissions permissions;
        // The choice is dropped without an exception: the call finishes normally, the mode stays
        // as it was and no dialog opens.
        finishVoid(permissions.choose(ComputerPermissionMode::fullAccess));
        QCOMPARE(permissions.mode(), ComputerPermissionMode(ComputerPermissionMode::confirmChanges));
        QVERIFY(prompter.shown.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ComputerPermissionsTest)
#include "ComputerPermissionsTest.moc"
