// The sync engine's start as the application makes it: FolderSync::shared(),
// over the application's usage journal and preferences in a home of its own,
// attached to a store of 10,000 conversations of 12 messages with a year of
// usage (70,000 events), over the state file an earlier session left (about
// 66 MB). Target: no interface-thread turn over 16 ms of the thread's
// processor time from the attach until the engine is ready, the journal in
// and its first usage capture taken. The shared engine is made once per
// process: one start per run. With SYNC_START_COLD=1 the system's file cache
// is dropped before the start (as root), so that the run reads the files
// from the disk.
// Counters: "longest_turn_cpu_ms", the most processor time the thread spent
// between two ticks of a 1 ms timer (the attach included), "longest_turn_ms",
// the longest gap between those ticks less the tick, "longest_turn_run_ms",
// the longest time the thread was seen running between them (RunSamples: on
// a virtual machine whose host takes its processors away, the processor
// time counts that time too), "longest_turn_handling_cpu_ms", the most
// processor time it spent in one turn delivering events, "state_file_mb", the size of the state file
// read, "records", the records once ready, "start_cpu_ms", the processor
// time of every thread of the process from the attach until the engine is
// ready and its state file settled (the first capture and its write
// included), "state_rewritten", 1 when that start wrote the state file again.

#include "bench/support/BenchConversations.h"
#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>
#include <memory>

namespace {

BenchHome *home = nullptr;

QString stateFile()
{
    return home->folder() + QStringLiteral("/sync-state.json");
}

// An earlier session: the library, the journal and the state file it wrote.
// Returns the number of records the state file holds.
qsizetype earlierSession()
{
    home->writeLibrary(BenchConversations::library(10'000, 12));
    UsageJournal journal(home->folder() + QStringLiteral("/usage.json"));
    Async::waitFor(journal.untilLoaded());
    journal.merge(UsageBenchYear::events());
    journal.flush();
    AssistantStore store(home->environment());
    FolderSync::Environment environment;
    environment.stateFile = stateFile();
    TemporarySyncFolder folder;
    environment.folder = &folder;
    environment.usageEvents = [&] { return journal.events(); };
    environment.mergeUsage = [&](const QList<QJsonObject> &received) { UsageRecords::merge(journal, received); };
    FolderSync engine(std::move(environment));
    engine.attach(&store);
    Async::waitFor(engine.whenReady());
    while (engine.capturing())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    engine.flushStateFile();
    return engine.records().size();
}

void BM_SharedEngineStart(benchmark::State &state)
{
    const qsizetype expected = earlierSession();
    state.counters["state_file_mb"] = double(QFileInfo(stateFile()).size()) / 1e6;
    if (qEnvironmentVariableIntValue("SYNC_START_COLD") == 1) {
        if (std::system("sync; echo 3 > /proc/sys/vm/drop_caches") != 0)
            state.SkipWithError("the file cache could not be dropped");
    }
    // The store's own load is not the engine's start.
    AssistantStore store(home->environment());
    const auto inode = [] {
        struct stat info {};
        return ::stat(QFile::encodeName(stateFile()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const ino_t read = inode();
    const auto processCpuNs = [] {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
    const qint64 cpu = processCpuNs();
    for (auto _ : state) {
        FolderSync *engine = nullptr;
        // The engine is made and attached inside the first measured turn.
        const auto starting = [&] {
            if (!engine) {
                engine = &FolderSync::shared();
                engine->attach(&store);
            }
            return !engine->ready() || !UsageJournal::shared().isLoaded() || engine->capturing() ||
                   engine->records().size() < expected;
        };
        const Turns turns = longestTurns(starting, nullptr, true);
        state.counters["longest_turn_cpu_ms"] = turns.cpuMs;
        state.counters["longest_turn_ms"] = turns.wallMs;
        state.counters["longest_turn_run_ms"] = turns.runMs;
        state.counters["longest_turn_handling_cpu_ms"] = turns.handlingMs;
        state.counters["records"] = double(engine->records().size());
    }
    FolderSync::shared().flushStateFile();
    state.counters["start_cpu_ms"] = double(processCpuNs() - cpu) / 1e6;
    state.counters["state_rewritten"] = inode() != read ? 1 : 0;
}
BENCHMARK(BM_SharedEngineStart)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

} // namespace

int main(int argc, char **argv)
{
    // The home first: the application's engine reads the standard folders.
    BenchHome benchHome(BenchHome::settledPreferences());
    home = &benchHome;
    HandlingApplication<QCoreApplication> application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
