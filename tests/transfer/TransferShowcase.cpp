// Opens one import window on seeded data and saves a picture of it:
// transfer_showcase <output.png> <archive|archive-importing|codex|projects|paste>.
// "archive-importing" shows the export window once an import of 20,000
// conversations is under way, its list greyed.
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"
#include "Tavrel/transfer/widgets/CodexImportView.h"
#include "Tavrel/transfer/widgets/PasteImportView.h"
#include "Tavrel/transfer/widgets/ProjectImportView.h"
#include "tests/support/CodexHome.h"

#include <QApplication>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

// Returns 0 once the picture is saved, 1 if it is not, and 2 when arguments are missing. The order
// matters: environment variables first, then the application, the seeded data, the store and at
// last the window.
int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: transfer_showcase <output.png> <archive|archive-importing|codex|projects|paste>\n");
        return 2;
    }
    QTemporaryDir home;
    // HOME and the XDG folders are moved into the temporary directory before QApplication and
    // Preferences exist, so settings written below stay out of the user's own. Each variable gets
    // a path ending in its own name, such as <home>/XDG_DATA_HOME.
    qputenv("HOME", home.path().toUtf8());
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + QLatin1Char('/') + QLatin1String(name)).toUtf8());
    qputenv("TAVREL_CODEX_PATH", TAVREL_FAKE_CODEX);
    QApplication application(argc, argv);
    TavrelApplicationStyle::install();
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    const QString output = QString::fromLocal8Bit(argv[1]);
    const QString variant = QString::fromLocal8Bit(argv[2]);

    CodexHome codex;
    codex.project(QStringLiteral("p1"), QStringLiteral("Site de l’association"), 0);
    codex.project(QStringLiteral("p2"), QStringLiteral("Scripts de sauvegarde"), 1);
    codex.project(QStringLiteral("p3"), QStringLiteral("Thèse — analyses"), 2);
    // Indexes 0 to 99 give the short numbered titles and 100 the long one, 101 threads in all.
    for (int index = 0; index < 101; ++index) {
        // The newest title is long enough to wrap and be cut.
        const QString title = index == 100 ? QStringLiteral("Revoir la lecture des exports ZIP volumineux, la reprise "
                                                            "après une erreur de décompression, les messages "
                                                            "d’erreur et les tests qui les couvrent")
                                           : QStringLiteral("Corriger le test %1 du module d’import").arg(index);
        codex.thread(QStringLiteral("t%1").arg(index), title, {}, index,
                     {{QStringLiteral("user"), QStringLiteral("Q")}});
    }
    const QString exportPath = home.path() + QStringLiteral("/export.json");
    {
        // The inner block ends the QFile's life, which flushes and closes the export before a view
        // reads it.
        QFile file(exportPath);
        file.open(QIODevice::WriteOnly);
        file.write(R"({"conversations":[
            {"id":"c1","title":"Préparer la réunion de rentrée","messages":[{"role":"user","text":"a"}],"projectID":"p1"},
            {"id":"c2","title":"Voyage à Lisbonne en mai","messages":[{"role":"user","text":"b"}]},
            {"id":"c3","title":"Budget 2027 & priorités","messages":[{"role":"user","text":"c"}]},
            {"id":"c4","title":"Lettre de motivation","messages":[{"role":"user","text":"d"}]}],
            "projects":[{"id":"p1","name":"Association","instructions":""},{"id":"p2","name":"Famille","instructions":""}]})");
    }

    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    AssistantStore::Environment environment;
    // The environment holds plain pointers to availability and wakeLock, so both are declared
    // before the store and are destroyed after it.
    environment.availability = &availability;
    environment.wakeLock = &wakeLock;
    environment.credentials = [](AIEngine) { return false; };
    AssistantStore store(environment);
    PresetFilePanels panels;
    panels.files = QStringList{exportPath};

    if (variant == QLatin1String("archive-importing")) {
        QFile file(exportPath);
        // WriteOnly truncates, so the four conversations written above are replaced, not added to.
        // This file too is closed at the end of its block, before the view opens.
        file.open(QIODevice::WriteOnly);
        file.write(R"({"conversations":[)");
        for (int index = 0; index < 20'000; ++index) {
            // %1 is the comma between array items, empty for the first one, and a single
            // arg(index) fills both %2. Index 0 starts with {"id":"c0" and index 1 with
            // ,{"id":"c1", which keeps the array valid JSON.
            file.write(QStringLiteral(R"(%1{"id":"c%2","title":"Conversation importée nº %2","messages":[)"
                                      R"({"role":"user","text":"Bonjour"},{"role":"assistant","text":"Bonjour !"}]})")
                           .arg(index ? QStringLiteral(",") : QString())
                           .arg(index)
                           .toUtf8());
        }
        file.write(R"(],"projects":[]})");
    }

    QWidget *view = nullptr;
    const auto open = [&](const QString &type, const QString &title, QSize size, std::function<QWidget *()> make) {
        // The maker stores the new widget in view, and the code below uses view as soon as open()
        // returns, so ZefraWindows::open has to run the maker before it returns. make is captured
        // by copy because the parameter ends with this call.
        ZefraWindows::open(type, title, size, {}, [&view, make] { return view = make(); });
    };
    // The prefix covers both "archive" and "archive-importing"; they differ in the export file and
    // in how the picture is taken.
    if (variant.startsWith(QLatin1String("archive"))) {
        open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer depuis ChatGPT"), ZefraWindows::defaultSize,
             [&] { return new ArchiveImportView(&store); });
        static_cast<ArchiveImportView *>(view)->choose();
    } else if (variant == QLatin1String("codex")) {
        open(QStringLiteral("CodexImportView"), QStringLiteral("Importer depuis Codex"), ZefraWindows::defaultSize,
             [&] { return new CodexImportView(&store); });
    } else if (variant == QLatin1String("projects")) {
        open(QStringLiteral("ProjectImportView"), QStringLiteral("Importer un projet"), ZefraWindows::defaultSize,
             [&] { return new ProjectImportView(&store); });
    } else {
        // Reached for "paste" and for any variant word not matched above.
        open(QStringLiteral("PasteImportView"), QStringLiteral("Importer du texte"), ZefraWindows::defaultSize,
             [&] { return new PasteImportView(&store); });
        static_cast<PasteImportView *>(view)->textEditor()->setPlainText(
            QStringLiteral("Vous : Peux-tu résumer ce compte rendu ?\n\nAssistant : Bien sûr, voici les trois points "
                           "principaux…"));
    }
    // Starts as a failure, so leaving the event loop before a picture is saved gives exit code 1.
    int status = 1;
    if (variant == QLatin1String("archive-importing")) {
        // Read, every row ticked, the import clicked; the picture once the
        // list has greyed, the import still under way.
        auto *archive = static_cast<ArchiveImportView *>(view);
        auto *poll = new QTimer(&application);
        // Each tick looks at the view afresh and does one step: wait while the file is read, then
        // tick all rows and click import, then wait until the list is disabled, then take the
        // picture. Returning between steps lets the event loop carry on with the reading and the
        // import.
        QObject::connect(poll, &QTimer::timeout, &application, [&, archive, poll] {
            if (archive->loading())
                return;
            if (!archive->importing()) {
                QTest::mouseClick(archive->selectAllButton(), Qt::LeftButton);
                QTest::mouseClick(archive->importButton(), Qt::LeftButton);
                return;
            }
            if (archive->list()->isEnabled())
                return;
            poll->stop();
            // store.importing() is asked after the image has been saved, so 0 also means that the
            // import was still running when the picture was taken.
            status = archive->window()->grab().save(output) && store.importing() ? 0 : 1;
            application.quit();
        });
        poll->start(5);
        application.exec();
        // The view was given a pointer to the store, so its window is closed while the store still
        // exists.
        ZefraWindows::close(QStringLiteral("ArchiveImportView"));
        return status;
    }
    // The other variants have no state to poll here; they get a fixed 2.5 seconds of event loop to
    // load and paint.
    QTimer::singleShot(2500, &application, [&] {
        // The cast gives null for the Codex, project and paste views, so ticking is limited to the
        // archive view.
        if (auto *archive = qobject_cast<ArchiveImportView *>(view))
            archive->setTicked(1, true);
        const bool saved = view && view->window()->grab().save(output);
        status = saved ? 0 : 1;
        application.quit();
    });
    application.exec();
    ZefraWindows::close(QStringLiteral("ArchiveImportView"));
    return status;
}
