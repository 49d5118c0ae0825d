// The sync's local capture after one change in a large library: 5,000
// conversations of 40 messages and 20,000 usage events. Target: the capture
// takes at most 1.5 times the store's own save of that library. Both are
// timed on the same change: the save without its data-changed notification,
// then the capture that notification would run.
//
// BM_CaptureAfterAnswer: the capture a model's answer asks for, with a year
// of usage (70,000 events) and 10,000 conversations of 12 messages, the
// engine reading the journal as the application's does. The answer's event
// is appended, which posts the data-changed notice, and the capture runs on
// its worker. Target: no interface-thread turn over 16 ms of CPU. The time
// reported runs from the append until the answer's record is in. Counters,
// per answer: "longest_turn_cpu_ms", the most interface-thread CPU between
// two ticks of a 1 ms timer meanwhile, "longest_turn_handling_cpu_ms", the
// most of it one turn spent delivering events, "ui_cpu_ms", the interface thread's
// CPU over it, "local_capture_ms", the same capture of one more answer,
// appended without its notice, taken on the calling thread (as a pass takes
// what is left when it begins), and "local_capture_cpu_ms", its CPU.

#include "bench/support/BenchConversations.h"
#include "bench/support/InterfaceTurns.h"
#include "bench/support/SyncBenchComputer.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/sync/SyncStateWriter.h"
#include "tests/store/StoreFixture.h"
#include "tests/sync/SyncComputer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalBlocker>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>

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

void BM_CaptureAfterAnswer(benchmark::State &state)
{
    QTemporaryDir root;
    SyncBenchComputer computer(root.path(), BenchConversations::library(10'000, 12), UsageBenchYear::events());
    Async::waitFor(computer.journal->untilLoaded());
    FolderSync engine(computer.engineEnvironment());
    engine.attach(computer.store.get());
    Async::waitFor(engine.whenReady());
    const auto settle = [&] {
        while (engine.capturing() || computer.journal->isWriting())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };
    settle();
    const auto answer = [] {
        return UsageEvent(QStringLiteral("claude"), QStringLiteral("claude-sonnet-5-5"), 1200, 400, std::nullopt, 2.5,
                          true, QUuid::createUuid(), RecordDate::now());
    };
    // The first answer since the start may take the whole journal.
    computer.journal->append(answer());
    QCoreApplication::processEvents();
    settle();
    double uiCpu = 0;
    double longestCpu = 0;
    double longestHandling = -1;
    double local = 0;
    double localCpuMs = 0;
    for (auto _ : state) {
        const qsizetype before = engine.records().size();
        const qint64 cpu = threadCpuNs();
        QElapsedTimer clock;
        clock.start();
        computer.journal->append(answer());
        const Turns turns = longestTurns([&] { return engine.capturing() || engine.records().size() == before; });
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        uiCpu += double(threadCpuNs() - cpu) / 1e6;
        longestCpu = std::max(longestCpu, turns.cpuMs);
        longestHandling = std::max(longestHandling, turns.handlingMs);
        if (engine.records().size() != before + 1)
            state.SkipWithError("the answer was not captured");
        state.PauseTiming();
        settle();
        {
            // Without its notice, which would start the capture on the worker.
            const QSignalBlocker quiet(&DataChangedNotifier::instance());
            computer.journal->append(answer());
        }
        clock.restart();
        const qint64 localCpu = threadCpuNs();
        engine.captureLocal();
        local += double(clock.nsecsElapsed()) / 1e6;
        localCpuMs += double(threadCpuNs() - localCpu) / 1e6;
        if (engine.records().size() != before + 2)
            state.SkipWithError("the answer was not captured here");
        QCoreApplication::processEvents();
        settle();
        state.ResumeTiming();
    }
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    state.counters["longest_turn_handling_cpu_ms"] = longestHandling;
    state.counters["ui_cpu_ms"] = uiCpu / double(state.iterations());
    state.counters["local_capture_ms"] = local / double(state.iterations());
    state.counters["local_capture_cpu_ms"] = localCpuMs / double(state.iterations());
    state.counters["records"] = double(engine.records().size());
}
BENCHMARK(BM_CaptureAfterAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10)->Repetitions(1);

// BM_StateWriteAfterOneChange: the state file's write after a capture that
// changed one record, on the writer's worker, with the records of
// BM_CaptureAfterAnswer's library (10,000 conversations of 12 messages,
// 70,000 events) as its engine holds them. Each iteration changes one usage
// record's clock, hands the list over and waits for the file; the time is
// the write's, "write_cpu_ms" the process's processor time per write.
void BM_StateWriteAfterOneChange(benchmark::State &state)
{
    QTemporaryDir root;
    QList<SyncRecord> records;
    {
        SyncBenchComputer computer(root.path(), BenchConversations::library(10'000, 12), UsageBenchYear::events());
        Async::waitFor(computer.journal->untilLoaded());
        FolderSync engine(computer.engineEnvironment());
        engine.attach(computer.store.get());
        Async::waitFor(engine.whenReady());
        while (engine.capturing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        records = engine.records();
    }
    SyncStateWriter writer(root.path() + QStringLiteral("/bench-state.json"));
    // The first write of a session encodes every record.
    writer.write(records);
    writer.flush();
    const auto processCpuNs = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    double cpuMs = 0;
    qsizetype round = 0;
    for (auto _ : state) {
        records[(round * 7919) % records.size()].clock += 1;
        ++round;
        const qint64 cpu = processCpuNs();
        writer.write(records);
        writer.flush();
        cpuMs += double(processCpuNs() - cpu) / 1e6;
    }
    state.counters["write_cpu_ms"] = cpuMs / double(state.iterations());
    state.counters["records"] = double(records.size());
}
BENCHMARK(BM_StateWriteAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(1);

} // namespace

int main(int argc, char **argv)
{
    HandlingApplication<QCoreApplication> application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
