// Appending one event to the application's journal when it holds a year of
// use (about 200 calls a day). "reread:0": the file is the one this process
// wrote last; "reread:1": another process wrote in between, so the write
// reads and decodes the whole file again. "widgets:1": the application's
// own journal, which publishes the widget snapshot (a small file written
// and synced on the interface thread when the week's figures change);
// "widgets:0": a journal on another file, which publishes nothing.
//
// The time reported is the interface thread's wall time inside append()
// (recording the event, starting the write, publishing the widget snapshot,
// posting the change). Counters: "ui_cpu_ms", the interface thread's CPU
// time from the append until the write's outcome is applied (so applying it
// is counted too); "write_ms", the wall time until the file is written.
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace {

QByteArray yearOfEvents()
{
    const double now = RecordDate::now();
    QJsonArray array;
    for (int i = 0; i < 70000; ++i) {
        const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1000 + i % 500, 200 + i % 300,
                               std::nullopt, 1.5 + i % 7, true, QUuid::createUuid(),
                               now - 350 * 86400.0 + i * (350 * 86400.0 / 70000));
        array.append(event.toJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void append(benchmark::State &state)
{
    const bool reread = state.range(0) != 0;
    const bool widgets = state.range(1) != 0;
    QTemporaryDir root;
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
    const QString file = widgets ? UsageJournal::defaultFile() : root.path() + QStringLiteral("/other/usage.json");
    AtomicFile::ensureFolder(QFileInfo(file).absolutePath());
    AtomicFile::write(file, yearOfEvents());
    UsageJournal journal(file);
    journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
    journal.flush();
    double cpu = 0;
    double written = 0;
    for (auto _ : state) {
        if (reread) {
            // Same content, new file: as if the scheduler worker had written.
            QFile current(file);
            current.open(QIODevice::ReadOnly);
            const QByteArray bytes = current.readAll();
            current.close();
            AtomicFile::write(file, bytes);
        }
        const double cpuBefore = threadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
        const auto returned = std::chrono::steady_clock::now();
        // Waiting in the event loop, as the application does: flush() would
        // run a write that has not started yet on this thread.
        while (journal.isWriting())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto done = std::chrono::steady_clock::now();
        cpu += threadCpuMs() - cpuBefore;
        written += std::chrono::duration<double, std::milli>(done - start).count();
        state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
    }
    if (journal.error())
        state.SkipWithError("the journal was not written");
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["write_ms"] = benchmark::Counter(written, benchmark::Counter::kAvgIterations);
}
BENCHMARK(append)
    ->ArgNames({"reread", "widgets"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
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
