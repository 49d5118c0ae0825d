// Appending one event to the application's journal when it holds a year of
// use (about 200 calls a day). "reread:0": the file is the one this process
// wrote last; "reread:1": another process wrote in between, so the write
// reads and decodes the whole file again. "widgets:1": the application's
// own journal, which publishes the widget snapshot (a small file written
// and synced on the interface thread when the week's figures change);
// "widgets:0": a journal on another file, which publishes nothing.
//
// "ahead:1": the journal also holds an event merged from a computer whose
// clock is an hour ahead.
//
// The time reported is the interface thread's wall time inside append()
// (recording the event, starting the write, publishing the widget snapshot,
// posting the change). Counters: "ui_cpu_ms", the interface thread's CPU
// time from the append until the write's outcome is applied (so applying it
// is counted too); "write_ms", the wall time until the file is written.
//
// BM_AnswerAfterMidnight: the application's journal holding a year, the
// widgets' clock moved a day on before each answer, so that the week is
// counted again from every event. Counters from the append until the week
// is written for the widgets: "longest_turn_cpu_ms" and "longest_turn_run_ms"
// (see bench/support/InterfaceTurns.h), "longest_turn_ms" (wall).
// "answers:2": a second answer comes in the next turn, while the week is
// being counted.
//
// BM_AppendWhileAReaderHolds: a journal on another file holding a year; a
// reader (the statistics page counting it, a sync capture encoding it)
// takes the journal's events as they are after each change, as those do,
// and holds them while the next answer is appended. The time reported is
// the interface thread's wall time inside append(); counters:
// "ui_cpu_ms", its CPU time there, and "allocated_bytes", the bytes it
// allocated there (malloc, calloc and realloc on that thread).
//
// BM_AnswerDuringAMerge: a journal on another file holding a year; 500
// received events are merged on the worker and an answer comes in the next
// turn, while the merge runs. Counters from the merge's start until it and
// the writes are done: "longest_turn_cpu_ms", "longest_turn_run_ms",
// "longest_turn_ms". "landed:1": the answer comes in the turn after the
// merge landed instead, while the write that follows it runs.
#include "bench/support/InterfaceTurns.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>

// The allocations of the thread that counts, through glibc's own functions.
namespace {
thread_local bool countingHere = false;
thread_local long long allocatedHere = 0;
} // namespace

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);

void *malloc(std::size_t size)
{
    if (countingHere)
        allocatedHere += (long long)size;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    if (countingHere)
        allocatedHere += (long long)(count * size);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    if (countingHere)
        allocatedHere += (long long)size;
    return __libc_realloc(pointer, size);
}
}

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

// A journal on a file of its own, not the application's (so it publishes
// nothing for the widgets), holding a year and written.
struct YearOnAnotherFile {
    YearOnAnotherFile() { journal.flush(); }
    static QString written(const QString &file)
    {
        AtomicFile::ensureFolder(QFileInfo(file).absolutePath());
        AtomicFile::write(file, yearOfEvents());
        return file;
    }
    QTemporaryDir root;
    UsageJournal journal{written(root.path() + QStringLiteral("/other/usage.json"))};
};

// The longest turns over the iterations, reported as the counters named in
// the heading.
struct LongestTurns {
    void add(const Turns &turns)
    {
        cpu = std::max(cpu, turns.cpuMs);
        wall = std::max(wall, turns.wallMs);
        run = std::max(run, turns.runMs);
    }
    void report(benchmark::State &state) const
    {
        state.counters["longest_turn_cpu_ms"] = cpu;
        state.counters["longest_turn_ms"] = wall;
        if (run >= 0)
            state.counters["longest_turn_run_ms"] = run;
    }
    double cpu = 0, wall = 0, run = -1;
};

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
    const bool ahead = state.range(2) != 0;
    QTemporaryDir root;
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
    const QString file = widgets ? UsageJournal::defaultFile() : root.path() + QStringLiteral("/other/usage.json");
    AtomicFile::ensureFolder(QFileInfo(file).absolutePath());
    AtomicFile::write(file, yearOfEvents());
    UsageJournal journal(file);
    journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
    if (ahead) {
        journal.merge({UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0, true,
                                  QUuid::createUuid(), RecordDate::now() + 3600)});
    }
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
    ->ArgNames({"reread", "widgets", "ahead"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(3);

void BM_AppendWhileAReaderHolds(benchmark::State &state)
{
    YearOnAnotherFile year;
    UsageJournal &journal = year.journal;
    double cpu = 0;
    long long allocated = 0;
    for (auto _ : state) {
        const auto held = journal.events();
        const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0);
        const double cpuBefore = threadCpuMs();
        const long long allocatedBefore = allocatedHere;
        const auto start = std::chrono::steady_clock::now();
        countingHere = true;
        journal.append(event);
        countingHere = false;
        const auto returned = std::chrono::steady_clock::now();
        cpu += threadCpuMs() - cpuBefore;
        allocated += allocatedHere - allocatedBefore;
        state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
        if (held.size() + 1 != journal.events().size())
            state.SkipWithError("the reader's events changed");
        // The write ends before the reader takes the events again.
        while (journal.isWriting())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (journal.error())
        state.SkipWithError("the journal was not written");
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["allocated_bytes"] = benchmark::Counter(double(allocated), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_AppendWhileAReaderHolds)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50)->Repetitions(3);

// Reloads of the desktop widgets go nowhere.
struct NoTimelines : WidgetTimelines {
    void reloadAll() override {}
};

void BM_AnswerAfterMidnight(benchmark::State &state)
{
    QTemporaryDir root;
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
    qputenv("XDG_STATE_HOME", QFile::encodeName(root.path() + QStringLiteral("/state")));
    WidgetTimelines::setCurrent(std::make_shared<NoTimelines>());
    ZefraWidgets::resetForTesting();
    const UsageCalendar calendar;
    double now = calendar.startOfDay(RecordDate::now()) + 12 * 3600.0;
    ZefraWidgets::setClockForTesting([&now] { return now; });
    ZefraWidgets::setDelayForTesting([](double, std::function<void()>) { return [] {}; });
    // Told on the widgets' worker as each snapshot is about to be written.
    std::atomic<int> written{0};
    ZefraWidgets::setWriteGateForTesting([&written] { ++written; });
    const QString file = UsageJournal::defaultFile();
    AtomicFile::ensureFolder(QFileInfo(file).absolutePath());
    AtomicFile::write(file, yearOfEvents());
    {
        UsageJournal journal(file);
        journal.flush();
        ZefraWidgets::flush();
        LongestTurns longest;
        for (auto _ : state) {
            now += 86400;
            const int before = written.load();
            const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0, true,
                                   QUuid::createUuid(), now - 1);
            QTimer::singleShot(0, &journal, [&] {
                journal.append(event);
                if (state.range(0) > 1) {
                    QTimer::singleShot(0, &journal, [&journal, event] {
                        UsageEvent next = event;
                        next.id = QUuid::createUuid();
                        journal.append(next);
                    });
                }
            });
            const Turns turns =
                longestTurns([&] { return written.load() == before || journal.isWriting(); }, nullptr, true);
            ZefraWidgets::flush();
            longest.add(turns);
        }
        longest.report(state);
    }
    ZefraWidgets::flush();
    ZefraWidgets::setWriteGateForTesting({});
    ZefraWidgets::setClockForTesting({});
    ZefraWidgets::setDelayForTesting({});
    WidgetTimelines::setCurrent(nullptr);
}
BENCHMARK(BM_AnswerAfterMidnight)
    ->ArgName("answers")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3);

void BM_AnswerDuringAMerge(benchmark::State &state)
{
    YearOnAnotherFile year;
    UsageJournal &journal = year.journal;
    const bool landed = state.range(0) != 0;
    const auto answer = [&journal] {
        QTimer::singleShot(0, &journal, [&journal] {
            journal.append(UsageEvent(QStringLiteral("gpt"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0));
        });
    };
    LongestTurns longest;
    for (auto _ : state) {
        QList<UsageEvent> received;
        for (int i = 0; i < 500; ++i)
            received.append(UsageEvent(QStringLiteral("claude"), QStringLiteral("m"), 1, 1, std::nullopt, 1.0, true,
                                       QUuid::createUuid(), RecordDate::now() - 86400.0 * (i % 300)));
        if (landed)
            QObject::connect(&journal, &UsageJournal::mergeLanded, &journal, answer, Qt::SingleShotConnection);
        QTimer::singleShot(0, &journal, [&journal, received, landed, answer] {
            journal.mergeOnWorker([received] { return received; });
            if (!landed)
                answer();
        });
        bool started = false;
        const Turns turns = longestTurns(
            [&] {
                started = started || journal.isMerging();
                return !started || journal.isWriting();
            },
            nullptr, true);
        longest.add(turns);
    }
    if (journal.error())
        state.SkipWithError("the journal was not written");
    longest.report(state);
}
BENCHMARK(BM_AnswerDuringAMerge)
    ->ArgName("landed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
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
