#pragma once

// For widget tests only: uses Qt Widgets, which the support library does
// not link.

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// What the next file dialog showed once it was up; the dialog is then
// cancelled.
struct ShownFileDialog {
    bool seen = false;
    QString title;
    QString explanation; // the line above the view, when shown
    QString folder;
    QString cancel;
    bool native = true;
    bool foldersOnly = false;

    // Reads the next modal file dialog once it is up.
    void readNext()
    {
        QTimer::singleShot(0, qApp, [this] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible()) {
                readNext();
                return;
            }
            seen = true;
            title = dialog->windowTitle();
            auto *label = dialog->findChild<QLabel *>(QStringLiteral("panelMessage"));
            explanation = label && label->isVisible() ? label->text() : QString();
            folder = dialog->directory().absolutePath();
            native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
            foldersOnly = dialog->fileMode() == QFileDialog::Directory;
            auto *box = dialog->findChild<QDialogButtonBox *>();
            if (QPushButton *button = box ? box->button(QDialogButtonBox::Cancel) : nullptr)
                cancel = button->text();
            dialog->reject();
        });
    }

    // The dialog came, Qt's own, for a folder, saying `expectedTitle` and
    // `expectedExplanation`, opened in `expectedFolder`, its cancel button
    // saying `expectedCancel`. A failure ends the calling test function
    // once it checks QTest::currentTestFailed().
    void verifyFolderDialog(const QString &expectedTitle, const QString &expectedExplanation,
                            const QString &expectedCancel, const QString &expectedFolder) const
    {
        QVERIFY(seen);
        QVERIFY(!native);
        QVERIFY(foldersOnly);
        QCOMPARE(title, expectedTitle);
        QCOMPARE(explanation, expectedExplanation);
        QCOMPARE(cancel, expectedCancel);
        QCOMPARE(folder, expectedFolder);
    }
};
