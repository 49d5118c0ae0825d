/*
 * Sends approval requests through ComputerTools::approve and answers them as a user would, with
 * mouse clicks on the dialogs that the installed prompter opens. A request runs as a started task:
 * the test waits for its dialog, inspects it, clicks or cancels, then waits for `done` before
 * reading the value, true for allowed and false for refused. The window, the prompter and the
 * sandbox are shared by the test methods but set up anew around each one. The later tests cover
 * several requests at once, of which one dialog is visible at a time.
 */
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/computer/widgets/ApprovalDialog.h"
#include "Tavrel/computer/widgets/ApprovalDialogPrompter.h"
#include "tests/computer/ComputerTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

class ApprovalDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ComputerSandbox> m_sandbox;
    // The parent expected for the dialogs. It has to be visible, since a request made without a
    // visible window is refused.
    std::unique_ptr<QWidget> m_window;
    ApprovalDialogPrompter m_prompter;

    // Returns the first visible dialog found, or null. Hidden ones are skipped because an answered
    // dialog may still exist for a while before it is deleted. allWidgets() promises no order, so
    // where more than one could be open, use openDialogs().
    static ApprovalDialog *openDialog()
    {
        for (QWidget *widget : QApplication::allWidgets()) {
            if (auto *dialog = qobject_cast<ApprovalDialog *>(widget); dialog && dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        m_sandbox = std::make_unique<ComputerSandbox>();
        // Only the pointer is handed over; the prompter is a member of the test object and so
        // outlives every request made between init() and cleanup().
        ApprovalPrompter::install(&m_prompter);
        m_window = std::make_unique<QWidget>();
        m_window->resize(400, 300);
        m_window->show();
        // The tests start only after the window is really on screen, as the dialogs need it as
        // their parent.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), TAVREL_TEST_WAIT_MS));
    }

    void cleanup()
    {
        // The prompter is taken out first, so no request can reach it once the window and the
        // sandbox are gone.
        ApprovalPrompter::install(nullptr);
        m_window.reset();
        m_sandbox.reset();
    }

    // A long command is shown whole, in a scrolling view; the buttons come
    // in their order and the window is modal to its parent only.
    void showsEverythingThatWillRun()
    {
        // The command has 12 + 20,000 + 16 = 20,028 characters, and the part that deletes files
        // stands at the very end. A view that shortened its text would hide just that part and
        // fail the comparison below.
        const QString command =
            QStringLiteral("echo start; ") + QString(20'000, QLatin1Char('x')) + QStringLiteral("; rm -rf ./build");
        // The three empty values are the preview, the label of the approve button and the rule to
        // remember. Each one left out changes the dialog: the button falls back to its default
        // label, and the checks below find neither the similar button nor the remember box.
        auto running = start(ComputerTools::approve(QStringLiteral("Exécuter une commande"), command, std::nullopt,
                                               std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *dialog = openDialog();
        // Modal to the parent only means that other windows of the application stay usable while
        // the request is open.
        QCOMPARE(dialog->parentWidget(), m_window.get());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->detailsView()->toPlainText(), command);
        QVERIFY(dialog->detailsView()->isReadOnly());
        QCOMPARE(dialog->approveButton()->text(), QStringLiteral("Autoriser une fois"));
        QCOMPARE(dialog->cancelButton()->text(), QStringLiteral("Annuler"));
        QVERIFY(!dialog->similarButton());
        QVERIFY(!dialog->rememberBox());
        QTest::mouseClick(dialog->approveButton(), Qt::LeftButton);
        QTRY_VERIFY(running->done);
        QVERIFY(*running->value);
    }

    // With a rule given, the dialog offers to allow similar requests. Pressing that button
    // approves this request and also stores the rule; the box decides whether it lasts beyond the
    // session.
    void similarRequestsAreRemembered()
    {
        const RememberedPermission rule =
            RememberedPermission::rule(QStringLiteral("command"), QStringLiteral("/w\nmake"), QStringLiteral("Codex"),
                                       QStringLiteral("Commande identique dans /w"));
        auto running = start(ComputerTools::approve(QStringLiteral("Exécuter une commande"), QStringLiteral("make"),
                                               ComputerTools::Preview{QStringLiteral("avant"), QStringLiteral("après")},
                                               QStringLiteral("Exécuter"), rule));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *dialog = openDialog();
        QCOMPARE(dialog->approveButton()->text(), QStringLiteral("Exécuter"));
        QVERIFY(dialog->similarButton());
        QCOMPARE(dialog->rememberBox()->text(), QStringLiteral("Mémoriser cette autorisation sur cet ordinateur"));
        // The box starts unchecked, so keeping a permission on this computer takes a deliberate
        // act.
        QVERIFY(!dialog->rememberBox()->isChecked());
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("previewBefore"))->toPlainText(),
                 QStringLiteral("avant"));
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("previewAfter"))->toPlainText(),
                 QStringLiteral("après"));
        dialog->rememberBox()->setChecked(true);
        QTest::mouseClick(dialog->similarButton(), Qt::LeftButton);
        QTRY_VERIFY(running->done);
        QVERIFY(*running->value);
        QVERIFY(RememberedPermissions::shared().allows(rule));
        // The checked box gives sessionOnly = false, the lasting form. The expected value is an
        // optional because QCOMPARE needs both sides to have the same type.
        QCOMPARE(RememberedPermissions::shared().rules().first().sessionOnly, std::optional<bool>(false));
    }

    void cancelButtonRefuses()
    {
        auto running = start(
            ComputerTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        QTest::mouseClick(openDialog()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(running->done);
        QVERIFY(!*running->value);
    }

    // Cancelling the token counts as a refusal: the task ends with false and throws nothing. The
    // dialog gets its own wait, since it may disappear a little after the task is done.
    void cancellationClosesTheDialog()
    {
        Cancellation source;
        auto running = start(ComputerTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt,
                                               std::nullopt, source.token()));
        QTRY_VERIFY(openDialog());
        source.cancel();
        QTRY_VERIFY(running->done);
        QVERIFY(!*running->value);
        QTRY_VERIFY(!openDialog());
    }

    // Lists every visible dialog, so a test can prove that exactly one is open, which openDialog()
    // cannot show.
    static QList<ApprovalDialog *> openDialogs()
    {
        QList<ApprovalDialog *> shown;
        for (QWidget *widget : QApplication::allWidgets()) {
            if (auto *dialog = qobject_cast<ApprovalDialog *>(widget); dialog && dialog->isVisible())
                shown.append(dialog);
        }
        return shown;
    }

    // Two runs of two conversations ask at once: one dialog at a time, each
    // naming its conversation, the second shown once the first is answered.
    void secondApprovalWaitsForTheFirst()
    {
        auto first = start(ComputerTools::approve(QStringLiteral("Exécuter une commande"), QStringLiteral("make"),
                                             std::nullopt, std::nullopt, std::nullopt, {}, QStringLiteral("Plan A")));
        QTRY_VERIFY(openDialog());
        // A QPointer turns null when the dialog is deleted. A plain pointer would keep the old
        // address, which a later dialog could be given again, and the test for a different dialog
        // would then fail.
        QPointer<ApprovalDialog> firstDialog = openDialog();
        QCOMPARE(firstDialog->windowTitle(), QStringLiteral("Exécuter une commande · Plan A"));
        QCOMPARE(firstDialog->findChild<QLabel *>(QStringLiteral("approvalConversation"))->text(),
                 QStringLiteral("Conversation : Plan A"));
        auto second = start(ComputerTools::approve(QStringLiteral("Exécuter une commande"), QStringLiteral("rm x"),
                                              std::nullopt, std::nullopt, std::nullopt, {}, QStringLiteral("Plan B")));
        // Asked at once, but waiting behind the first.
        QCOMPARE(openDialogs(), QList<ApprovalDialog *>{firstDialog.data()});
        QVERIFY(!second->done);

        QTest::mouseClick(firstDialog->approveButton(), Qt::LeftButton);
        QTRY_VERIFY(first->done);
        QVERIFY(*first->value);
        ApprovalDialog *secondDialog = nullptr;
        // The macro evaluates its expression again and again, so the assignment inside it leaves
        // secondDialog at the dialog that finally met the condition. Without the comparison, the
        // first dialog could be taken for the second while it is still closing.
        QTRY_VERIFY((secondDialog = openDialog()) && secondDialog != firstDialog);
        QCOMPARE(secondDialog->windowTitle(), QStringLiteral("Exécuter une commande · Plan B"));
        QCOMPARE(secondDialog->detailsView()->toPlainText(), QStringLiteral("rm x"));
        QCOMPARE(secondDialog->parentWidget(), m_window.get());
        QTest::mouseClick(secondDialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(second->done);
        QVERIFY(!*second->value);
    }

    // A run stopped while its request waits is refused without a dialog,
    // and the one shown stays.
    void waitingRequestEndsWithItsRun()
    {
        auto first = start(
            ComputerTools::approve(QStringLiteral("un"), QStringLiteral("1"), std::nullopt, std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        QPointer<ApprovalDialog> firstDialog = openDialog();
        Cancellation source;
        // This request stands behind the first when its token is cancelled, so it has to end
        // without the first being answered.
        auto second = start(ComputerTools::approve(QStringLiteral("deux"), QStringLiteral("2"), std::nullopt, std::nullopt,
                                              std::nullopt, source.token()));
        source.cancel();
        QTRY_VERIFY(second->done);
        QVERIFY(!*second->value);
        QCOMPARE(openDialogs(), QList<ApprovalDialog *>{firstDialog.data()});
        QTest::mouseClick(firstDialog->approveButton(), Qt::LeftButton);
        QTRY_VERIFY(first->done);
        QVERIFY(*first->value);
        // The next request is shown at once.
        auto third = start(
            ComputerTools::approve(QStringLiteral("trois"), QStringLiteral("3"), std::nullopt, std::nullopt, std::nullopt));
        // The cancelled request must have left the queue: if it still held its place, the third
        // dialog would not appear after the first answer.
        QTRY_VERIFY(openDialog() && openDialog() != firstDialog);
        QTest::mouseClick(openDialog()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(third->done);
    }

    // A file that cannot be shown is said in a sentence laid out whole,
    // not as a cut line in the before box.
    void noteBesideThePreviewIsWhole()
    {
        const QString note =
            QStringLiteral("Le fichier existant (123456 octets) n’est pas affiché ; il sera remplacé.");
        // The preview has an empty before text and a note. The note then takes the place of the
        // before box, which is not created at all, while the after box stays.
        auto running = start(ComputerTools::approve(QStringLiteral("Modifier un fichier"), QStringLiteral("notes.txt"),
                                               ComputerTools::Preview{QString(), QStringLiteral("nouveau"), note},
                                               std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *dialog = openDialog();
        auto *shown = dialog->findChild<QLabel *>(QStringLiteral("previewNote"));
        QVERIFY(shown);
        QCOMPARE(shown->text(), note);
        QVERIFY(shown->wordWrap());
        QVERIFY(shown->isVisible());
        QVERIFY(!dialog->findChild<QPlainTextEdit *>(QStringLiteral("previewBefore")));
        QCOMPARE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("previewAfter"))->toPlainText(),
                 QStringLiteral("nouveau"));
        // Its whole height fits: the sentence is not cut.
        QVERIFY(shown->height() >= shown->heightForWidth(shown->width()));
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(running->done);
    }

    void noWindowNoDialog()
    {
        // With its only window hidden, the request is refused straight away. Waiting for an answer
        // would block finish(), as nobody could click.
        m_window->hide();
        QVERIFY(!finish(
            ComputerTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt, std::nullopt)));
        QVERIFY(!openDialog());
    }
};

// Creates the QApplication that widgets need. The moc file is included below because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_MAIN(ApprovalDialogTest)
#include "ApprovalDialogTest.moc"
