/*
 * Opens a real QFileDialog in a temporary folder while a FileDialogHistory is alive, then reads
 * Qt's shared QtProject settings again. One row starts without a settings file and must end
 * without one; the other starts with foreign values that must survive.
 */
#include "Tavrel/platform/widgets/FileDialogHistory.h"
#include "tests/support/TempXdg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// Our file dialogs leave Qt's shared dialog settings as they found them: the
// folders the user went through are not kept past an erase of everything,
// nor shown to other Qt programs.
class FileDialogHistoryTest : public QObject {
    Q_OBJECT

private:
    TempXdg m_xdg;

private Q_SLOTS:
    void dialogsKeepNoHistory_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("no earlier settings") << false;
        QTest::newRow("another program's settings") << true;
    }

    void dialogsKeepNoHistory()
    {
        QFETCH(bool, earlier);
        QSettings settings(QSettings::UserScope, QStringLiteral("QtProject"));
        // Removes the file as well as the values QSettings holds in memory, so each row starts
        // from nothing.
        QFile::remove(settings.fileName());
        settings.clear();
        if (earlier) {
            settings.setValue(QStringLiteral("FileDialog/lastVisited"), QStringLiteral("file:///elsewhere"));
            settings.setValue(QStringLiteral("Other/kept"), 7);
            // Writes the values to disk now, so the file exists before the dialog opens.
            settings.sync();
        }
        QTemporaryDir visited;
        QVERIFY(visited.isValid());
        {
            // Must be declared before the dialog: QFileDialog saves its settings in its
            // destructor, and the history, destroyed after it, still covers that write.
            const FileDialogHistory history;
            QFileDialog dialog;
            dialog.setOption(QFileDialog::DontUseNativeDialog, true);
            dialog.setDirectory(visited.path());
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog, TAVREL_TEST_WAIT_MS));
            dialog.close();
        }
        QSettings after(QSettings::UserScope, QStringLiteral("QtProject"));
        QCOMPARE(QFileInfo::exists(after.fileName()), earlier);
        QFile file(after.fileName());
        // Without a file there is nothing to search; the existence check above covers that row.
        if (file.open(QIODevice::ReadOnly))
            QVERIFY(!file.readAll().contains(QFile::encodeName(visited.path())));
        if (earlier) {
            QCOMPARE(after.value(QStringLiteral("FileDialog/lastVisited")).toString(),
                     QStringLiteral("file:///elsewhere"));
            QCOMPARE(after.value(QStringLiteral("Other/kept")).toInt(), 7);
        }
    }
};

QTEST_MAIN(FileDialogHistoryTest)
#include "FileDialogHistoryTest.moc"
