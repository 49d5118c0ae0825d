// The sync's local capture after one change in a large library: 5,000
// conversations of 40 messages and 20,000 usage events. Target: the capture
// takes at most 1.5 times the store's own save of that library. Both are
// timed on the same change: the save without its data-changed notification,
// then the capture that notification would run.

#include "Tavrel/library/RecordJson.h"
#include "tests/store/StoreFixture.h"
#include "tests/sync/SyncComputer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace {

QList<Conversation> library(int conversations, int messages)
{
    QList<Conversation> result;
    for (int n = 0; n < conversations; ++n) {
        QList<ChatMessage> list;
        for (int m = 0; m < messages; ++m) {
            ChatMessage message(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                QStringLiteral("Message %1 de la conversation %2, avec un peu de texte pour peser "
                                               "comme une vraie réponse, des chiffres 12345 et des accents éèà.")
                                    .arg(m)
                                    .arg(n));
            message.createdAt = 1000.0 + n + m;
            list.append(message);
        }
        result.append(StoreFixture::conversation(QStringLiteral("Conversation %1").arg(n), std::move(list)));
    }
    return result;
}

void BM_CaptureAfterOneChange(benchmark::State &state)
{
    const int conversations = int(state.range(0));
    StoreFixture fixture;
    fixture.markMigrated();
    fixture.writeLibrary(library(conversations, 40));
    auto store = fixture.makeStore();
    SyncComputer computer(fixture.preferences(), fixture.xdg.dataFolder() + QStringLiteral("/sync-state.json"));
    for (int n = 0; n < 20'000; ++n)
        computer.usage.append(SyncComputer::usageEvent(n));
    computer.attach(store.get()); // the first capture, of everything
    double saveSeconds = 0;
    double captureSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        QList<Conversation> changed = store->conversations();
        changed[(round * 37) % conversations].title = QStringLiteral("Renommée %1").arg(round);
        ++round;
        store->setConversations(std::move(changed));
        QElapsedTimer clock;
        clock.start();
        // The whole write, which now happens on a worker.
        store->save(false);
        store->waitForSaves();
        const double save = double(clock.nsecsElapsed()) / 1e9;
        const qint64 before = computer.engine->clock();
        clock.restart();
        computer.engine->captureLocal();
        const double capture = double(clock.nsecsElapsed()) / 1e9;
        if (computer.engine->clock() == before)
            state.SkipWithError("the change was not captured");
        state.SetIterationTime(capture);
        saveSeconds += save;
        captureSeconds += capture;
    }
    state.counters["save_ms"] = 1000 * saveSeconds / double(state.iterations());
    state.counters["capture_per_save"] = captureSeconds / saveSeconds;
}
BENCHMARK(BM_CaptureAfterOneChange)
    ->Arg(5'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5)
    ->Repetitions(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
