// A synchronisation pass over 10,000 conversations of 20 messages and 20,000
// usage events in which 100 conversations changed on the other computer.
// Target: interface-thread time under 1 s. The time reported is the whole
// pass (the worker-thread reading of the sync folder and writing of this
// computer's file included). Counters, per pass: "ui_ms", the sum of the
// interface-thread steps' wall times, each step as "<step>_ms", and
// "ui_cpu_ms", the interface thread's CPU time over the whole pass;
// "longest_turn_cpu_ms", the most interface-thread CPU between two ticks of
// a 1 ms timer over the timed passes (target: 16 ms), and
// "longest_turn_handling_cpu_ms", the most of it one turn spent delivering
// events (without the time a virtual machine's host held the processor).

#include "bench/support/BenchConversations.h"
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"
#include "bench/support/SyncBenchComputer.h"

#include "Tavrel/platform/Async.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace {

// One computer of the pass, with its sync engine once made.
struct BenchComputer : SyncBenchComputer {
    using SyncBenchComputer::SyncBenchComputer;

    std::unique_ptr<FolderSync> engine;

    void makeEngine()
    {
        engine = std::make_unique<FolderSync>(engineEnvironment());
        engine->attach(store.get());
    }

    void connect(const QString &shared)
    {
        folder.choose(shared);
        QCoreApplication::processEvents();
        reachability->report(true);
        QCoreApplication::processEvents();
        engine->setEnabled(true);
        while (!engine->folder())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    void pass() { Async::waitFor(engine->synchronize(true)); }

    static QCoro::Task<void> passInto(FolderSync *engine, bool *done)
    {
        co_await engine->synchronize(true);
        *done = true;
    }

    // The pass, with the longest turns of this thread meanwhile.
    Turns timedPass()
    {
        bool done = false;
        Async::detach(passInto(engine.get(), &done));
        return longestTurns([&] { return !done; });
    }

    void touch(int index, int round)
    {
        const QUuid id = store->conversations().at(index).id;
        store->updateConversation(id, [&](Conversation &c) {
            c.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Question %1").arg(round)));
        });
    }
};

QList<UsageEvent> usageEvents(int count)
{
    QList<UsageEvent> events;
    events.reserve(count);
    for (int n = 0; n < count; ++n)
        events.append(UsageEvent(n % 2 ? QStringLiteral("claude") : QStringLiteral("gpt"), QStringLiteral("model"),
                                 100 + n, 200 + n, std::nullopt, 1.5, true, QUuid::createUuid(), 1000.0 + n));
    return events;
}

double threadCpuMs()
{
    return double(threadCpuNs()) / 1e6;
}

void BM_PassAfterRemoteChanges(benchmark::State &state)
{
    QTemporaryDir root;
    const QString shared = root.path() + QStringLiteral("/shared");
    QDir().mkpath(shared);
    const Library both = BenchConversations::library(10'000, 20);
    const QList<UsageEvent> usage = usageEvents(20'000);
    BenchComputer a(root.path() + QStringLiteral("/a"), both, usage);
    BenchComputer b(root.path() + QStringLiteral("/b"), both, usage);
    a.makeEngine();
    b.makeEngine();
    a.connect(shared);
    b.connect(shared);
    a.pass();
    b.pass();
    a.pass();
    std::map<std::string, double> steps; // milliseconds, summed over the timed passes
    bool timing = false;
    a.engine->setStepObserverForTesting([&](const char *step, qint64 nanoseconds) {
        if (timing)
            steps[step] += double(nanoseconds) / 1e6;
    });
    double cpu = 0;
    double longestCpu = 0;
    double longestHandling = -1;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < 100; ++n)
            b.touch((round * 100 + n * 97) % 10'000, round);
        b.store->save();
        b.pass();
        ++round;
        timing = true;
        const double cpuBefore = threadCpuMs();
        state.ResumeTiming();
        const Turns turns = a.timedPass();
        state.PauseTiming();
        cpu += threadCpuMs() - cpuBefore;
        longestCpu = std::max(longestCpu, turns.cpuMs);
        longestHandling = std::max(longestHandling, turns.handlingMs);
        timing = false;
        state.ResumeTiming();
    }
    double total = 0;
    for (const auto &[step, ms] : steps) {
        state.counters[step + "_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
        total += ms;
    }
    state.counters["ui_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    state.counters["longest_turn_handling_cpu_ms"] = longestHandling;
    state.counters["records"] = double(a.engine->records().size());
}
BENCHMARK(BM_PassAfterRemoteChanges)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    HandlingApplication<QCoreApplication> application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
