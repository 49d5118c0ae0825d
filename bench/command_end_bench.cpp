// The end of an approved command that left behind a process ignoring
// SIGTERM: the run waits out its grace (2 s) before SIGKILL. Measured: the
// processor time the whole process spends on one run ("cpu_ms"), beside
// its length. The leftover either stays in the command's group or leaves it
// (setsid), found then by the run's mark. Target: processor time that does
// not grow with the grace. Measured in Release on a shared 8-core machine at
// load 27: in the group 592 ms per run when the group was listed every
// 10 ms, 31 ms waiting on the members' pidfds; out of it 30-51 ms, mostly
// the one look at every process's environment for the mark.

#include "Tavrel/computer/ComputerCommand.h"
#include "Tavrel/platform/Async.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

double processCpuMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The leftover says it ignores SIGTERM before the command's shell ends.
void endOfALeftoverIgnoringTerm(benchmark::State &state, const char *launcher)
{
    QTemporaryDir folder;
    const QString command = QStringLiteral("{ ") + QString::fromLatin1(launcher) +
                            QStringLiteral(" /bin/sh -c 'trap \"\" TERM; echo ready; exec /bin/sleep 300 >/dev/null' & "
                                           "} | head -c 6");
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuMilliseconds();
        const ComputerCommand::Report report = Async::waitFor(ComputerCommand::runReporting(command, folder.path()));
        cpu += processCpuMilliseconds() - before;
        if (report.endedProcesses != 1)
            state.SkipWithError(qPrintable(report.text));
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(endOfALeftoverIgnoringTerm, inTheGroup, "")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(endOfALeftoverIgnoringTerm, leftTheGroup, "/usr/bin/setsid")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
