#include "Tavrel/mac/MacTools.h"
#include "Tavrel/mac/widgets/ApprovalDialog.h"
#include "Tavrel/mac/widgets/ApprovalDialogPrompter.h"
#include "tests/mac/MacTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

class ApprovalDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MacSandbox> m_sandbox;
    std::unique_ptr<QWidget> m_window;
    ApprovalDialogPrompter m_prompter;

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
        m_sandbox = std::make_unique<MacSandbox>();
        ApprovalPrompter::install(&m_prompter);
        m_window = std::make_unique<QWidget>();
        m_window->resize(400, 300);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        ApprovalPrompter::install(nullptr);
        m_window.reset();
        m_sandbox.reset();
    }

    // A long command is shown whole, in a scrolling view; the buttons come
    // in their order and the window is modal to its parent only.
    void showsEverythingThatWillRun()
    {
        const QString command =
            QStringLiteral("echo start; ") + QString(20'000, QLatin1Char('x')) + QStringLiteral("; rm -rf ./build");
        auto running = start(MacTools::approve(QStringLiteral("Exécuter une commande"), command, std::nullopt,
                                               std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *dialog = openDialog();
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

    void similarRequestsAreRemembered()
    {
        const RememberedPermission rule =
            RememberedPermission::rule(QStringLiteral("command"), QStringLiteral("/w\nmake"), QStringLiteral("Codex"),
                                       QStringLiteral("Commande identique dans /w"));
        auto running = start(MacTools::approve(QStringLiteral("Exécuter une commande"), QStringLiteral("make"),
                                               MacTools::Preview{QStringLiteral("avant"), QStringLiteral("après")},
                                               QStringLiteral("Exécuter"), rule));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *dialog = openDialog();
        QCOMPARE(dialog->approveButton()->text(), QStringLiteral("Exécuter"));
        QVERIFY(dialog->similarButton());
        QCOMPARE(dialog->rememberBox()->text(), QStringLiteral("Mémoriser cette autorisation sur cet ordinateur"));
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
        QCOMPARE(RememberedPermissions::shared().rules().first().sessionOnly, std::optional<bool>(false));
    }

    void cancelButtonRefuses()
    {
        auto running = start(
            MacTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        QTest::mouseClick(openDialog()->cancelButton(), Qt::LeftButton);
        QTRY_VERIFY(running->done);
        QVERIFY(!*running->value);
    }

    void cancellationClosesTheDialog()
    {
        Cancellation source;
        auto running = start(MacTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt,
                                               std::nullopt, source.token()));
        QTRY_VERIFY(openDialog());
        source.cancel();
        QTRY_VERIFY(running->done);
        QVERIFY(!*running->value);
        QTRY_VERIFY(!openDialog());
    }

    // Answering the first of two open approvals leaves the second open.
    void secondApprovalOutlivesTheFirst()
    {
        auto first = start(
            MacTools::approve(QStringLiteral("un"), QStringLiteral("1"), std::nullopt, std::nullopt, std::nullopt));
        QTRY_VERIFY(openDialog());
        ApprovalDialog *firstDialog = openDialog();
        QApplication::setActiveWindow(firstDialog);
        QTRY_COMPARE(QApplication::activeWindow(), firstDialog);
        auto second = start(
            MacTools::approve(QStringLiteral("deux"), QStringLiteral("2"), std::nullopt, std::nullopt, std::nullopt));
        ApprovalDialog *secondDialog = nullptr;
        QTRY_VERIFY((secondDialog = [&]() -> ApprovalDialog * {
            for (QWidget *widget : QApplication::allWidgets()) {
                auto *dialog = qobject_cast<ApprovalDialog *>(widget);
                if (dialog && dialog != firstDialog && dialog->isVisible())
                    return dialog;
            }
            return nullptr;
        }()));
        QCOMPARE(secondDialog->parentWidget(), m_window.get());
        QPointer<ApprovalDialog> kept = secondDialog;
        QTest::mouseClick(firstDialog->approveButton(), Qt::LeftButton);
        QTRY_VERIFY(first->done);
        QVERIFY(*first->value);
        QVERIFY(kept);
        QVERIFY(kept->isVisible());
        QVERIFY(!second->done);
        QTest::mouseClick(kept->approveButton(), Qt::LeftButton);
        QTRY_VERIFY(second->done);
        QVERIFY(*second->value);
    }

    void noWindowNoDialog()
    {
        m_window->hide();
        QVERIFY(!finish(
            MacTools::approve(QStringLiteral("t"), QStringLiteral("d"), std::nullopt, std::nullopt, std::nullopt)));
        QVERIFY(!openDialog());
    }
};

QTEST_MAIN(ApprovalDialogTest)
#include "ApprovalDialogTest.moc"
