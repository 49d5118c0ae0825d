// Reading a ChatGPT data export of 10,000 conversations (about 100 MB of
// JSON) in the import window, from the file's choice to the list shown.
// Targets: under 5 s, and the interface thread never blocked longer than
// 100 ms (measured as the longest gap between ticks of a 10 ms timer).

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QListView>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

// Writes a made-up export to disk, then times the import view from the choice of that file to its
// list repainted. The conversations are generated one at a time and joined into one JSON array,
// whose path is set in the panels before the view chooses. A timer on the interface thread runs
// alongside the load: the gaps between its ticks tell how long that thread was held. The world,
// the panels and the store are made before the view and outlive it.
struct ImportWorld : BenchHome {
    ImportWorld() : BenchHome(BenchHome::settledPreferences()) {}
};

// One conversation of a ChatGPT export: a root node, then `messages` nodes
// alternating user and assistant, the current node the last one.
QByteArray chatGptConversation(int n, int messages, const QByteArray &text)
{
    // The root always names m0 as its child, so `messages` must be at least 1.
    QByteArray mapping = "\"root\":{\"id\":\"root\",\"message\":null,\"parent\":null,\"children\":[\"m0\"]}";
    for (int m = 0; m < messages; ++m) {
        const QByteArray id = "m" + QByteArray::number(m);
        // The nodes form one chain: of 8, m0 hangs from the root and lists m1, while m7 hangs from
        // m6 and lists no child.
        const QByteArray parent = m == 0 ? QByteArray("root") : "m" + QByteArray::number(m - 1);
        const QByteArray children = m + 1 < messages ? "\"m" + QByteArray::number(m + 1) + "\"" : QByteArray();
        // The text goes into the JSON unescaped, so it must hold no quote, backslash or line
        // break. Times rise by a second per message and 100 per conversation: message 2 of
        // conversation 3 gets 1700000302.
        mapping += ",\"" + id + "\":{\"id\":\"" + id + "\",\"message\":{\"id\":\"" + id + "\",\"author\":{\"role\":\"" +
                   (m % 2 ? "assistant" : "user") +
                   "\"},\"create_time\":" + QByteArray::number(1700000000 + n * 100 + m) +
                   ",\"content\":{\"content_type\":\"text\",\"parts\":[\"" + text + " " + QByteArray::number(m) +
                   "\"]}},\"parent\":\"" + parent + "\",\"children\":[" + children + "]}";
    }
    return "{\"id\":\"conv-" + QByteArray::number(n) + "\",\"title\":\"Conversation " + QByteArray::number(n) +
           " sur un sujet\",\"create_time\":" + QByteArray::number(1700000000 + n * 100) + ",\"current_node\":\"m" +
           QByteArray::number(messages - 1) + "\",\"mapping\":{" + mapping + "}}";
}

void writeExport(const QString &path, int conversations)
{
    QByteArray text;
    // Counted in UTF-8 bytes: 8 messages of at least 1,100 bytes in 10,000 conversations make 88
    // MB before the JSON around them.
    while (text.size() < 1100)
        text += "Une phrase ordinaire d’une vraie réponse, avec des chiffres 12345 et des accents éèà. ";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("[");
    for (int n = 0; n < conversations; ++n) {
        if (n)
            file.write(",");
        file.write(chatGptConversation(n, 8, text));
    }
    file.write("]");
}

void BM_ChatGptExportToList(benchmark::State &state)
{
    const int conversations = int(state.range(0));
    ImportWorld world;
    const QString path = world.filePath(QStringLiteral("conversations.json"));
    writeExport(path, conversations);
    state.counters["export_MB"] = double(QFileInfo(path).size()) / 1e6;
    PresetFilePanels panels;
    panels.files = QStringList{path};
    auto store = std::make_unique<AssistantStore>(world.environment());
    double longestBlock = 0;
    for (auto _ : state) {
        ArchiveImportView view(store.get());
        view.resize(650, 600);
        view.show();
        // Lets the window's pending events run before the clock starts, so that showing it is not
        // counted as import time.
        QCoreApplication::processEvents();

        QElapsedTimer clock;
        qint64 lastTick = 0;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(10);
        // A held thread delays the tick: with ticks at 10, 20 and 95 ms, the longest gap is 75.
        // The 10 ms interval is part of each gap.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - lastTick);
            lastTick = now;
        });
        clock.start();
        ticker.start();
        view.choose();
        // Sleeps between events instead of spinning; the ticker wakes it regularly, so the end of
        // loading is noticed.
        while (view.loading())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Paints at once, unlike update(), so the elapsed time includes drawing the list.
        view.list()->repaint();
        const qint64 elapsed = clock.nsecsElapsed();
        // No tick can fire during the repaint, so the stretch since the last one is added by hand.
        longest = std::max(longest, elapsed - lastTick);
        ticker.stop();
        state.SetIterationTime(double(elapsed) / 1e9);
        longestBlock = std::max(longestBlock, double(longest) / 1e6);
        // A load that failed or lost conversations would otherwise pass for a fast one.
        if (view.shownCount() != conversations)
            state.SkipWithError("not every conversation is listed");
    }
    state.counters["longest_block_ms"] = longestBlock;
}
BENCHMARK(BM_ChatGptExportToList)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    // Set before the application is built, since its constructor picks the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
