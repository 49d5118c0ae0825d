/*
 * Drives the Qt password dialog with simulated keys and clicks, first alone, then joined to a
 * PamOwnerAuthenticator built by PamWorld. Alone, ask() takes a request and a callback, and the
 * tests look at what the callback stored. Joined, a Running object stands for one exchange: the
 * dialog appears while the event loop turns, the test answers it, and the outcome arrives in
 * running.result. Widgets are found by object name, so the names here and in the dialog have to
 * agree.
 */
#include "Tavrel/platform/widgets/QtPasswordPrompt.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/settings/PamWorld.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>

using Result = OwnerAuthenticator::Result;
using namespace pamworld;

namespace {

// Gives null for a missing dialog as well as for a missing child, and findChild wants both the
// type and the name to match. The type has to be written at the call, since no argument carries
// it.
template <typename T> T *part(QWidget *dialog, const char *name)
{
    return dialog ? dialog->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

class PasswordDialogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The count is polled while the event loop runs, so a worker still winding down gets time to
    // end before the process does.
    void cleanupTestCase() { QTRY_COMPARE(PamOwnerAuthenticator::workersRunning(), 0); }

    // Whatever ends the question, the typed text cannot be brought back
    // from the field: not by undo, not by showing the field in clear.
    void typedTextLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("unlock pressed") << "unlock";
        QTest::newRow("cancel pressed") << "cancel";
        QTest::newRow("text left in the field when the exchange ends") << "dismiss";
    }

    void typedTextLeavesNothingBehind()
    {
        QFETCH(QString, ending);
        QtPasswordPrompt prompt;
        // Two levels: the outer optional tells whether the callback ran, the inner one whether it
        // brought a text. Empty outside means no answer, filled outside but empty inside means
        // cancelled, and filled twice means a typed password.
        std::optional<std::optional<QByteArray>> answered;
        prompt.ask({QStringLiteral("Pourquoi"), QStringLiteral("Password: "), false, {}, true},
                   [&](std::optional<QByteArray> text) { answered = std::move(text); });
        QPointer<QDialog> dialog = prompt.dialog();
        QVERIFY(dialog);
        // A QPointer turns null when its widget is destroyed, so the checks below can tell an
        // emptied field from a deleted one.
        QPointer<QLineEdit> field = part<QLineEdit>(dialog, "ownerPassword");
        QVERIFY(field);
        QTest::keyClicks(field, QStringLiteral("hunter2-secret"));
        // Without this check, an empty field at the end could also mean that the keys never
        // arrived.
        QCOMPARE(field->text(), QStringLiteral("hunter2-secret"));

        if (ending == QLatin1String("unlock")) {
            QTest::mouseClick(part<QPushButton>(dialog, "unlock"), Qt::LeftButton);
            QCOMPARE(answered, std::optional<std::optional<QByteArray>>(QByteArray("hunter2-secret")));
        } else if (ending == QLatin1String("cancel")) {
            QTest::mouseClick(part<QPushButton>(dialog, "cancel"), Qt::LeftButton);
            // Wrapping an empty inner optional gives a filled outer one. A plain nullopt would
            // mean that the callback was never called.
            QCOMPARE(answered, std::optional<std::optional<QByteArray>>(std::optional<QByteArray>()));
        } else {
            // Here the asking side ends the question, so the callback has to stay silent.
            prompt.dismiss();
            QVERIFY(!answered);
        }
        QVERIFY(field);
        QCOMPARE(field->text(), QString());
        QVERIFY(!field->isUndoAvailable());
        // A line edit restricts undo while it hides its text, so the mode is changed first: a
        // history that still held the password would give it back now.
        field->setEchoMode(QLineEdit::Normal);
        field->undo();
        QCOMPARE(field->text(), QString());

        if (ending != QLatin1String("unlock")) {
            // The exchange is over: the dialog goes with the next turn of
            // the event loop.
            QVERIFY(!prompt.dialog());
            // prompt.dialog() is null at once, but the widget itself waits for its deferred
            // deletion, hence the polling.
            QTRY_VERIFY(!dialog);
        }
    }

    void informationAloneOffersOnlyCancel()
    {
        QtPasswordPrompt prompt;
        std::optional<std::optional<QByteArray>> answered;
        prompt.ask({QStringLiteral("Pourquoi"), QString(), false, {QStringLiteral("Posez votre doigt")}, false},
                   [&](std::optional<QByteArray> text) { answered = std::move(text); });
        QDialog *dialog = prompt.dialog();
        QVERIFY(dialog);
        QCOMPARE(part<QLabel>(dialog, "messages")->text(), QStringLiteral("Posez votre doigt"));
        // isVisibleTo ignores whether the dialog itself is on screen; it tells what would show
        // inside it.
        QVERIFY(part<QLabel>(dialog, "messages")->isVisibleTo(dialog));
        QVERIFY(!part<QLineEdit>(dialog, "ownerPassword")->isVisibleTo(dialog));
        QVERIFY(!part<QPushButton>(dialog, "unlock")->isVisibleTo(dialog));
        QVERIFY(part<QPushButton>(dialog, "cancel")->isVisibleTo(dialog));
        QTest::mouseClick(part<QPushButton>(dialog, "cancel"), Qt::LeftButton);
        QCOMPARE(answered, std::optional<std::optional<QByteArray>>(std::optional<QByteArray>()));
    }

    // The dialog and PAM together: a fingerprint-like module's line is shown
    // at once and "Annuler" ends the exchange while the module still holds.
    void informingModuleShowsItsLineAndCancels()
    {
        PamWorld world;
        auto prompt = std::make_shared<QtPasswordPrompt>();
        const std::unique_ptr<PamOwnerAuthenticator> authenticator = world.authenticator(prompt, informingService);
        Running running(*authenticator);
        // The dialog is null until the exchange asks, so it is tested before its label is looked
        // up. The 30 seconds are a ceiling: the wait ends as soon as the condition holds.
        QTRY_VERIFY_WITH_TIMEOUT(
            prompt->dialog() && part<QLabel>(prompt->dialog(), "messages")->isVisibleTo(prompt->dialog()), 30000);
        QCOMPARE(part<QLabel>(prompt->dialog(), "messages")->text().trimmed(),
                 QStringLiteral("Posez votre doigt sur le lecteur"));
        QTest::mouseClick(part<QPushButton>(prompt->dialog(), "cancel"), Qt::LeftButton);
        QTRY_VERIFY(running.result.has_value());
        QCOMPARE(int(*running.result), int(Result::cancelled));
        QVERIFY(!prompt->dialog());
        // The module is let go only after the result was checked. Released sooner, it could have
        // ended the exchange itself, and the test would no longer show that the button did.
        world.release();
    }

    // The password field is named in the interface language, whatever the
    // system's language the module asks in; a question of the module's own
    // is shown as the module words it.
    void fieldIsNamedInTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("answer");
        // This row and the next use the same service; only the interface language differs, and the
        // label follows it.
        QTest::newRow("the password, in French") << service << "fr" << "Mot de passe" << "bon-mot-de-passe";
        QTest::newRow("the password, in Spanish") << service << "es" << "Contraseña" << "bon-mot-de-passe";
        QTest::newRow("a question of the module's own")
            << questioningService << "fr" << "STRESS Password:" << "n'importe";
    }

    void fieldIsNamedInTheInterfaceLanguage()
    {
        QFETCH(QString, service);
        QFETCH(QString, language);
        QFETCH(QString, label);
        QFETCH(QString, answer);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        // A failed comparison returns early from the test. The guard still puts French back, so
        // the next test does not inherit another language.
        const auto restore = qScopeGuard(
            [] { Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr")); });
        PamWorld world;
        auto prompt = std::make_shared<QtPasswordPrompt>();
        const std::unique_ptr<PamOwnerAuthenticator> authenticator = world.authenticator(prompt, service);
        Running running(*authenticator);
        // A disabled field ignores typed keys, so the existence of the dialog is not enough to
        // start typing.
        QTRY_VERIFY_WITH_TIMEOUT(prompt->dialog() && part<QLineEdit>(prompt->dialog(), "ownerPassword")->isEnabled(),
                                 30000);
        QCOMPARE(part<QLabel>(prompt->dialog(), "prompt")->text(), label);
        QTest::keyClicks(part<QLineEdit>(prompt->dialog(), "ownerPassword"), answer);
        QTest::mouseClick(part<QPushButton>(prompt->dialog(), "unlock"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(running.result.has_value(), 30000);
        QCOMPARE(int(*running.result), int(Result::authenticated));
    }

    // A dialog deleted with its parent window answers "cancelled", and the
    // next unlock asks again and succeeds.
    void vanishedDialogCancelsTheExchange()
    {
        PamWorld world;
        auto prompt = std::make_shared<QtPasswordPrompt>();
        const std::unique_ptr<PamOwnerAuthenticator> authenticator = world.authenticator(prompt);
        auto *window = new QWidget;
        window->show();
        QApplication::setActiveWindow(window);
        // The dialog takes the active window as its parent, as checked below, so the activation
        // has to be complete before the exchange starts.
        QTRY_COMPARE(QApplication::activeWindow(), window);
        {
            Running running(*authenticator);
            QTRY_VERIFY_WITH_TIMEOUT(prompt->dialog(), 30000);
            QCOMPARE(prompt->dialog()->parentWidget(), window);
            // Qt deletes children with their parent, so the dialog goes without a button pressed
            // or dismiss() called.
            delete window;
            QTRY_VERIFY_WITH_TIMEOUT(running.result.has_value(), 30000);
            QCOMPARE(int(*running.result), int(Result::cancelled));
        }
        // The same authenticator and prompt serve again, so a leftover of the deleted dialog would
        // show here. The first Running has already gone with its block.
        Running again(*authenticator);
        QTRY_VERIFY_WITH_TIMEOUT(prompt->dialog(), 30000);
        QLineEdit *field = part<QLineEdit>(prompt->dialog(), "ownerPassword");
        QTRY_VERIFY(field->isEnabled());
        QTest::keyClicks(field, QStringLiteral("bon-mot-de-passe"));
        QTest::mouseClick(part<QPushButton>(prompt->dialog(), "unlock"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(again.result.has_value(), 30000);
        QCOMPARE(int(*again.result), int(Result::authenticated));
    }
};

QTEST_MAIN(PasswordDialogTest)
#include "PasswordDialogTest.moc"
