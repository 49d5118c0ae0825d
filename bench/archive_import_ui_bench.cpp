// Importing every conversation of a 60,000-conversation export (about
// 140 MB of JSON) from the import window into a library of 1,000, with the
// main window shown, its sidebar open over the store, and a sync engine
// attached as the application attaches its own (sync off: it captures
// anyway): from the press on "Importer" (its own turn and the release's
// included) to the window closed and gone, the library written, the
// engine's capture of the import taken and handed to its state file, and
// the sidebar's list holding and laying out every row.
// Target: no turn of the interface thread over 16 ms.
// Counters: "longest_turn_run_ms", the longest time the thread was seen
// running between two ticks of a 1 ms timer (see RunSamples: on a virtual
// machine whose host takes its processors away, processor time counts that
// time too), "longest_turn_cpu_ms", the most processor time it spent
// between two ticks, "longest_turn_ms", the longest gap between ticks less
// the tick, and "<step>_turn_handling_cpu_ms", the most processor time the
// thread spent in one turn of each step delivering events: the code that
// ran, without the time charged to it while it only waited for the next
// one (on a virtual machine, tens of milliseconds when the host holds its
// processor). With ARCHIVE_IMPORT_COLD=1 the system's file cache is dropped
// before the export is read for each import (as root), so that the export,
// and the program's own code, are read from the disk.

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"
#include "tests/support/NumberedLibrary.h"

#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

struct ImportWorld : BenchHome {
    ImportWorld() : BenchHome(BenchHome::settledPreferences()) {}

    void writeLibrary(int conversations)
    {
        BenchHome::writeLibrary(numberedLibrary(
            conversations, 8, [](int m) { return QStringLiteral("Message %1 d’une conversation").arg(m); }));
    }
};

// Our own export: `conversations` conversations of six messages of about
// 340 characters each (60,000 give about 140 MB, under the reader's 150 MB).
void writeExport(const QString &path, int conversations)
{
    QByteArray text;
    while (text.size() < 300)
        text += "Une phrase ordinaire d’une vraie réponse, avec des chiffres 12345. ";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("{\"conversations\":[");
    for (int n = 0; n < conversations; ++n) {
        QByteArray conversation = (n ? ",{\"id\":\"c" : "{\"id\":\"c") + QByteArray::number(n) +
                                  "\",\"title\":\"Conversation importée " + QByteArray::number(n) + "\",\"messages\":[";
        for (int m = 0; m < 6; ++m) {
            conversation += (m ? ",{\"role\":\"" : "{\"role\":\"") + QByteArray(m % 2 ? "assistant" : "user") +
                            "\",\"text\":\"" + text + QByteArray::number(m) + "\"}";
        }
        file.write(conversation + "]}");
    }
    file.write("],\"projects\":[]}");
}


void BM_ArchiveImportFromTheWindow(benchmark::State &state)
{
    const int conversations = int(state.range(0));
    ConversationPaneParts::install();
    const auto parts = qScopeGuard([] { MainViewParts::shared().reset(); });
    ImportWorld world;
    const QString path = world.filePath(QStringLiteral("export.json"));
    writeExport(path, conversations);
    state.counters["export_MB"] = double(QFileInfo(path).size()) / 1e6;
    PresetFilePanels panels;
    panels.files = QStringList{path};
    // The longest turn of each step of the import, a turn being put down to
    // the last step seen by its end: from the press until the import list
    // has greyed, the progress shown, the library's list changed, the
    // imported conversation selected, the import's message shown, the
    // turn in which the window went, and every turn after it.
    enum Step { Click, Progress, Listed, Selected, Told, Closed, AfterClose, StepCount };
    static constexpr const char *stepNames[StepCount] = {"click", "progress", "listed",     "selected",
                                                         "told",  "closed",   "after_close"};
    std::array<double, StepCount> longestOfStep{};
    std::array<double, StepCount> longestHandlingOfStep{};
    double longestBlock = 0;
    double longestReading = 0;
    double longestCpu = 0;
    double longestRun = -1;
    // With TAVREL_TURN_TRACE_MS, each traced turn is followed by a line
    // naming the step it is put down to.
    const int traceMs = qEnvironmentVariableIntValue("TAVREL_TURN_TRACE_MS");
    for (auto _ : state) {
        state.PauseTiming();
        world.writeLibrary(1000);
        QFile::remove(world.folder() + QStringLiteral("/sync-state.json"));
        auto store = std::make_unique<AssistantStore>(world.environment());
        // The main window as the application holds it, sidebar open.
        auto *mainView = new MainView(*store, nullptr);
        std::unique_ptr<QWidget> window(tavrelSurface(mainView));
        mainView->setSidebarVisible(true);
        window->resize(1100, 800);
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get())) {
            state.SkipWithError("the main window was never shown");
            break;
        }
        const ConversationListModel &model = *mainView->sidebar()->conversationModel();
        const QListView &list = *mainView->sidebar()->conversationList();
        // Every conversation listed (none is archived or trashed), and the
        // rows the sidebar shows laid out.
        qsizetype listed = 1000;
        const auto listSettled = [&] {
            return model.listedCount() == listed && !model.rebuilding() &&
                   list.visualRect(model.index(model.rowCount() - 1)).isValid();
        };
        while (!listSettled())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The application's engine, wired as FolderSync::shared() wires it
        // (that one is made once per process), attached to the store and
        // ready with its first capture before the import.
        PreferenceSyncFolder syncFolder(Preferences::standard());
        FolderSync::Environment environment;
        environment.folder = &syncFolder;
        environment.readUsageFrom(UsageJournal::shared());
        auto engine = std::make_unique<FolderSync>(std::move(environment));
        engine->attach(store.get());
        while (!engine->ready() || engine->capturing() || !engine->stateFileSettled())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QPointer<ArchiveImportView> view;
        ZefraWindows::open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer depuis ChatGPT"), {650, 600},
                           {}, [&] {
                               view = new ArchiveImportView(store.get());
                               return view.data();
                           });
        QCoreApplication::processEvents();
        if (qEnvironmentVariableIntValue("ARCHIVE_IMPORT_COLD") == 1 &&
            std::system("sync; echo 3 > /proc/sys/vm/drop_caches") != 0) {
            state.SkipWithError("the file cache could not be dropped");
            break;
        }
        qint64 elapsed = 0;
        view->choose();
        longestReading = std::max(longestReading, longestTurns([&] { return view->loading(); }, &elapsed).wallMs);
        view->selectAllButton()->click();
        if (!view->importButton()->isEnabled()) {
            state.SkipWithError(qPrintable(QStringLiteral("export not read: ") + view->errorLabel()->text()));
            break;
        }
        // The window settles (the ticks shown, the list laid out), as it
        // does while the user moves to the button.
        while (QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents)) {
        }
        state.ResumeTiming();

        // Until the window has closed, the library file holds the import and
        // the engine has captured it and handed it to its state file.
        bool asked = false;
        bool written = false;
        const qsizetype expected = conversations + 1000;
        listed = expected;
        // The user's press and release, each in a turn of its own, measured
        // like every later turn.
        QPushButton *button = view->importButton();
        QMetaObject::invokeMethod(
            button,
            [button] {
                QTest::mousePress(button, Qt::LeftButton);
                QMetaObject::invokeMethod(
                    button, [button] { QTest::mouseRelease(button, Qt::LeftButton); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        Step step = Click;
        bool gone = false;
        QObject steps;
        const auto reach = [&step](Step reached) { return [&step, reached] { step = std::max(step, reached); }; };
        QObject::connect(view->progressBar(), &QProgressBar::valueChanged, &steps, [&step](int value) {
            if (value > 0)
                step = std::max(step, Progress);
        });
        QObject::connect(store.get(), &AssistantStore::conversationsChanged, &steps, reach(Listed));
        QObject::connect(store.get(), &AssistantStore::selectionChanged, &steps, reach(Selected));
        QObject::connect(store.get(), &AssistantStore::infoMessageChanged, &steps, [&step, &store] {
            if (store->infoMessage())
                step = std::max(step, Told);
        });
        const auto eachTurn = [&](double cpuMs, double handlingMs) {
            Step of = step;
            if (!view) {
                of = gone ? AfterClose : Closed;
                gone = true;
            }
            longestOfStep[of] = std::max(longestOfStep[of], cpuMs);
            if (traceMs > 0 && cpuMs > traceMs)
                std::fprintf(stderr, "  step %s\n", stepNames[of]);
            longestHandlingOfStep[of] = std::max(longestHandlingOfStep[of], handlingMs);
        };
        const Turns turn = longestTurns(
            [&] {
                if (view)
                    return true;
                if (!asked) {
                    asked = true;
                    Async::detach([](AssistantStore *saving, bool &done) -> QCoro::Task<void> {
                        co_await saving->savesFinished();
                        done = true;
                    }(store.get(), written));
                }
                return !written || engine->capturing() || engine->records().size() < expected ||
                       !engine->stateFileSettled() || !listSettled();
            },
            &elapsed, true, eachTurn);
        state.SetIterationTime(double(elapsed) / 1e9);
        longestBlock = std::max(longestBlock, turn.wallMs);
        longestCpu = std::max(longestCpu, turn.cpuMs);
        longestRun = std::max(longestRun, turn.runMs);
        state.PauseTiming();
        if (store->conversations().size() != expected)
            state.SkipWithError("not every conversation was imported");
        engine.reset();
        window.reset();
        store.reset();
        state.ResumeTiming();
    }
    for (int each = 0; each < StepCount; ++each) {
        state.counters[std::string(stepNames[each]) + "_turn_cpu_ms"] = longestOfStep[each];
        state.counters[std::string(stepNames[each]) + "_turn_handling_cpu_ms"] = longestHandlingOfStep[each];
    }
    state.counters["longest_turn_ms"] = longestBlock;
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    state.counters["longest_turn_run_ms"] = longestRun;
    state.counters["reading_longest_turn_ms"] = longestReading;
}
BENCHMARK(BM_ArchiveImportFromTheWindow)
    ->Arg(60'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(2);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    HandlingApplication<QApplication> application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
