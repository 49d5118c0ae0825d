// The sync engine's start with 10,000 conversations of 20 messages and the
// state file an earlier session left: its construction, its binding to the
// store and everything until its first capture is taken. Target: at most
// 50 ms of interface-thread time in any one turn. Counters, per start:
// "longest_turn_ms", the longest of the construction, the binding and each
// event delivered on the interface thread until the engine is ready (wall
// time), "longest_turn_cpu_ms" the same in the thread's CPU time (what a
// loaded machine's preemption does not inflate);
// "construct_ms" and "attach_ms", those two calls; "events", the events
// delivered meanwhile; "records", the records once ready; "state_file_mb",
// the size of the state file read. The time reported
// is the whole start, the workers' reading and encoding included.
// The first repetition of a process is the coldest this can measure
// without dropping the system's file cache (the state file was just written).

#include "bench/support/BenchConversations.h"
#include "bench/support/BenchMain.h"
#include "bench/support/SyncBenchComputer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

// Times each event delivered at the top of the interface thread's loop.
class TimedApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool measuring = false;
    qint64 longestNs = 0;
    qint64 longestCpuNs = 0;
    qint64 events = 0;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!measuring || m_depth > 0)
            return QCoreApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu = threadCpuNs();
        const bool handled = QCoreApplication::notify(receiver, event);
        longestNs = std::max(longestNs, clock.nsecsElapsed());
        longestCpuNs = std::max(longestCpuNs, threadCpuNs() - cpu);
        ++events;
        --m_depth;
        return handled;
    }

    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

private:
    int m_depth = 0;
};

TimedApplication *application = nullptr;

// A computer whose library holds 10,000 conversations of 20 messages and no
// usage: the start reads no journal.
struct Computer : SyncBenchComputer {
    explicit Computer(const QString &path) : SyncBenchComputer(path, BenchConversations::library(10'000, 20)) {}

    std::unique_ptr<FolderSync> makeEngine()
    {
        FolderSync::Environment environment = engineEnvironment();
        environment.usageEvents = [] { return QList<UsageEvent>(); };
        environment.mergeUsage = [](const QList<QJsonObject> &) {};
        return std::make_unique<FolderSync>(std::move(environment));
    }
};

void waitUntilReady(FolderSync &engine)
{
    while (!engine.ready())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void BM_EngineStart(benchmark::State &state)
{
    QTemporaryDir root;
    Computer computer(root.path());
    {
        // An earlier session: its state file holds a record for every item.
        auto engine = computer.makeEngine();
        engine->attach(computer.store.get());
        waitUntilReady(*engine);
        engine->flushStateFile();
    }
    state.counters["state_file_mb"] =
        double(QFileInfo(computer.data() + QStringLiteral("/sync-state.json")).size()) / 1e6;
    double longest = 0;
    double longestCpu = 0;
    double construct = 0;
    double attach = 0;
    double events = 0;
    double records = 0;
    for (auto _ : state) {
        application->longestNs = 0;
        application->longestCpuNs = 0;
        application->events = 0;
        application->measuring = true;
        QElapsedTimer clock;
        clock.start();
        qint64 cpu = TimedApplication::threadCpuNs();
        auto engine = computer.makeEngine();
        const qint64 constructNs = clock.nsecsElapsed();
        const qint64 constructCpuNs = TimedApplication::threadCpuNs() - cpu;
        clock.restart();
        cpu = TimedApplication::threadCpuNs();
        engine->attach(computer.store.get());
        const qint64 attachNs = clock.nsecsElapsed();
        const qint64 attachCpuNs = TimedApplication::threadCpuNs() - cpu;
        waitUntilReady(*engine);
        application->measuring = false;
        state.PauseTiming();
        const qint64 turn = std::max({constructNs, attachNs, application->longestNs});
        longest = std::max(longest, double(turn) / 1e6);
        const qint64 turnCpu = std::max({constructCpuNs, attachCpuNs, application->longestCpuNs});
        longestCpu = std::max(longestCpu, double(turnCpu) / 1e6);
        construct += double(constructNs) / 1e6;
        attach += double(attachNs) / 1e6;
        events += double(application->events);
        records = double(engine->records().size());
        engine->flushStateFile();
        engine.reset();
        state.ResumeTiming();
    }
    state.counters["longest_turn_ms"] = longest;
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    state.counters["construct_ms"] = benchmark::Counter(construct, benchmark::Counter::kAvgIterations);
    state.counters["attach_ms"] = benchmark::Counter(attach, benchmark::Counter::kAvgIterations);
    state.counters["events"] = benchmark::Counter(events, benchmark::Counter::kAvgIterations);
    state.counters["records"] = records;
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);

} // namespace

int main(int argc, char **argv)
{
    TimedApplication app(argc, argv);
    application = &app;
    return runBenchmarksInFrench(argc, argv);
}
