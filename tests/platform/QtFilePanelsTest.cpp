/*
 * Drives the Qt file dialogs opened by QtFilePanels while they are on screen. The panel calls
 * block until their dialog closes, so each test first queues a lambda through whenShown and then
 * calls the panel; the lambda copies what the dialog shows into local variables and closes it, and
 * the assertions run on those copies afterwards. Each test gets a fresh TempXdg and French as
 * interface language from init, and cleanup drops the TempXdg again.
 */
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/widgets/QtFilePanels.h"
#include "Tavrel/shell/QtTranslations.h"
#include "Tavrel/shell/WindowLocale.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

// The file dialogs are Qt's own, in the interface language: a short title,
// the explanation as a line inside, starting in the home folder or the last
// folder chosen.
class QtFilePanelsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TempXdg> m_xdg;

    // Runs `look` on the dialog once it is up, then answers it.
    static void whenShown(std::function<void(QFileDialog *)> look)
    {
        // The timer is queued before the dialog exists and fires once the dialog's own event loop
        // runs, which is how code gets to act during a blocking panel call. The callback has to
        // accept or reject the dialog, or that call does not return.
        QTimer::singleShot(0, qApp, [look = std::move(look)] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            look(dialog);
        });
    }

private Q_SLOTS:
    void init()
    {
        m_xdg = std::make_unique<TempXdg>();
        // The language is stored before the locale advances and the translations are installed;
        // the Cancel button reading "Annuler" below depends on it.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        WindowLocale::shared().advance();
        QtTranslations::install();
    }
    void cleanup() { m_xdg.reset(); }

    void openDialogShowsItsExplanationInside()
    {
        QtFilePanels panels;
        QString title;
        QString explanation;
        QString folder;
        // Starts as true so that the check below fails if the lambda never ran.
        bool native = true;
        QString cancel;
        whenShown([&](QFileDialog *dialog) {
            title = dialog->windowTitle();
            auto *label = dialog->findChild<QLabel *>(QStringLiteral("panelMessage"));
            // A hidden label counts as no explanation: the text must be on screen, not merely set.
            explanation = label && label->isVisible() ? label->text() : QString();
            folder = dialog->directory().absolutePath();
            native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
            if (auto *box = dialog->findChild<QDialogButtonBox *>())
                cancel = box->button(QDialogButtonBox::Cancel)->text();
            dialog->reject();
        });
        FilePanels::OpenRequest request;
        request.title = QStringLiteral("Joindre un document");
        request.message = QStringLiteral("Ajoutez du texte ou un PDF.");
        QVERIFY(!panels.chooseFiles(request));
        QCOMPARE(title, QStringLiteral("Joindre un document"));
        QCOMPARE(explanation, QStringLiteral("Ajoutez du texte ou un PDF."));
        QCOMPARE(folder, QDir::home().absolutePath());
        QVERIFY(!native);
        QCOMPARE(cancel, QStringLiteral("Annuler"));
    }

    void nextDialogStartsInTheLastFolder()
    {
        QtFilePanels panels;
        const QString folder = m_xdg->root() + QStringLiteral("/Documents");
        QVERIFY(QDir().mkpath(folder));
        QFile file(folder + QStringLiteral("/note.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        whenShown([&](QFileDialog *dialog) {
            dialog->selectFile(file.fileName());
            // QFileDialog makes accept() protected while QDialog has it public; the call is
            // virtual, so the file dialog's own version still runs.
            static_cast<QDialog *>(dialog)->accept();
        });
        const std::optional<QStringList> chosen = panels.chooseFiles({});
        QVERIFY(chosen);
        QCOMPARE(chosen->value(0), file.fileName());

        QString started;
        QString title;
        whenShown([&](QFileDialog *dialog) {
            started = dialog->directory().absolutePath();
            title = dialog->windowTitle();
            dialog->reject();
        });
        // The same panels object is used again: the folder accepted in the open dialog is where
        // the save dialog must start.
        QVERIFY(!panels.chooseSave({QStringLiteral("Tavrel-diagnostic.json"), QStringLiteral("Ce diagnostic…"),
                                    {QStringLiteral("JSON (*.json)")}, QStringLiteral("Exporter un diagnostic")}));
        QCOMPARE(started, folder);
        QCOMPARE(title, QStringLiteral("Exporter un diagnostic"));
    }
};

QTEST_MAIN(QtFilePanelsTest)
#include "QtFilePanelsTest.moc"
