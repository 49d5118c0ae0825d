// Importing every conversation of a 60,000-conversation export (about
// 140 MB of JSON) from the import window into a library of 1,000, with the
// main window's conversation list connected to the store: from the click on
// "Importer" to the window closed and the library written. Target: no turn
// of the interface thread over 50 ms, measured as the longest gap between
// ticks of a 1 ms timer (less the millisecond), and, since a loaded machine
// stretches those gaps, as the most processor time the thread spent between
// two ticks.

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"

#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

struct ImportWorld : BenchHome {
    ImportWorld() : BenchHome(BenchHome::settledPreferences()) {}

    void writeLibrary(int conversations)
    {
        Library library;
        for (int c = 0; c < conversations; ++c) {
            Conversation conversation;
            conversation.title = QStringLiteral("Conversation %1").arg(c);
            for (int m = 0; m < 8; ++m)
                conversation.messages.append(ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("Message %1 d’une conversation").arg(m)));
            library.conversations.append(std::move(conversation));
        }
        BenchHome::writeLibrary(library);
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
    ImportWorld world;
    const QString path = world.filePath(QStringLiteral("export.json"));
    writeExport(path, conversations);
    state.counters["export_MB"] = double(QFileInfo(path).size()) / 1e6;
    PresetFilePanels panels;
    panels.files = QStringList{path};
    double longestBlock = 0;
    double longestReading = 0;
    double longestCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world.writeLibrary(1000);
        auto store = std::make_unique<AssistantStore>(world.environment());
        ConversationListModel model(*store);
        QPointer<ArchiveImportView> view;
        ZefraWindows::open(QStringLiteral("ArchiveImportView"), QStringLiteral("Importer depuis ChatGPT"), {650, 600},
                           {}, [&] {
                               view = new ArchiveImportView(store.get());
                               return view.data();
                           });
        QCoreApplication::processEvents();
        qint64 elapsed = 0;
        view->choose();
        longestReading = std::max(longestReading, longestTurns([&] { return view->loading(); }, &elapsed).wallMs);
        view->selectAllButton()->click();
        if (!view->importButton()->isEnabled()) {
            state.SkipWithError(qPrintable(QStringLiteral("export not read: ") + view->errorLabel()->text()));
            break;
        }
        state.ResumeTiming();

        // Until the window has closed and the library file holds the import.
        bool asked = false;
        bool written = false;
        view->importButton()->click();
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
                return !written;
            },
            &elapsed);
        state.SetIterationTime(double(elapsed) / 1e9);
        longestBlock = std::max(longestBlock, turn.wallMs);
        longestCpu = std::max(longestCpu, turn.cpuMs);
        state.PauseTiming();
        if (store->conversations().size() != conversations + 1000)
            state.SkipWithError("not every conversation was imported");
        store.reset();
        state.ResumeTiming();
    }
    state.counters["longest_turn_ms"] = longestBlock;
    state.counters["longest_turn_cpu_ms"] = longestCpu;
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
    QApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
