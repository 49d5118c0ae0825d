// Opening the statistics page over a year of use (70,000 events, about
// 10 MB of usage.json): the longest interface-thread turn while it opens
// and fills, with the journal already read and with its file still to be
// read. Budget: no turn over 50 ms. Each figure is the counter
// "longest_turn_ms" (wall; "longest_turn_cpu_ms" the same turns' thread
// time); "cold" is the first opening in the process, "warm"
// the next ones (the file itself is in the page cache either way).
// "ColdBesideAWindow" is the first opening after another window has shown
// text, as the application's has before its settings can open: the fonts
// are loaded, the page's own parts are not. It needs a process of its
// own: --benchmark_filter=BesideAWindow.
#include "bench/support/BenchMain.h"
#include "bench/support/UsageBenchHome.h"
#include "bench/support/UsageBenchScreen.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

// Times every event the interface thread handles at the outermost level: one
// turn of its event loop each.
class TurnTimingApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0) {
            ++m_depth;
            const bool handled = QApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu = threadCpuNs();
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        const qint64 wall = clock.nsecsElapsed();
        const qint64 spent = threadCpuNs() - cpu;
        m_longest = std::max(m_longest, wall);
        m_longestCpu = std::max(m_longestCpu, spent);
        if (m_traceNs > 0 && wall >= m_traceNs)
            trace(receiver, event->type(), wall, spent);
        return handled;
    }

    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    void restart() { m_longest = m_longestCpu = 0; }

    // TAVREL_BENCH_TURNS=<ms>: every turn at least that long, on stderr, to
    // see where an opening's time goes.
    static void trace(const QObject *receiver, QEvent::Type type, qint64 wall, qint64 cpu)
    {
        fprintf(stderr, "turn %7.2f ms wall %7.2f ms thread  event %4d  %s %s\n", double(wall) / 1e6, double(cpu) / 1e6,
                int(type), receiver ? receiver->metaObject()->className() : "",
                receiver ? qPrintable(receiver->objectName()) : "");
    }
    // Also counts a turn timed by the caller (the click that opens the page).
    void account(qint64 nanoseconds, qint64 cpuNanoseconds)
    {
        m_longest = std::max(m_longest, nanoseconds);
        m_longestCpu = std::max(m_longestCpu, cpuNanoseconds);
    }
    double longestMs() const { return double(m_longest) / 1e6; }
    double longestCpuMs() const { return double(m_longestCpu) / 1e6; }

private:
    int m_depth = 0;
    qint64 m_traceNs = qint64(qEnvironmentVariableIntValue("TAVREL_BENCH_TURNS")) * 1000000;
    qint64 m_longest = 0;
    // The same turns in the interface thread's own processor time, which
    // a loaded machine stretches less.
    qint64 m_longestCpu = 0;
};

TurnTimingApplication *timing()
{
    return static_cast<TurnTimingApplication *>(QCoreApplication::instance());
}

QByteArray yearFile()
{
    QList<UsageEvent> events = UsageBenchYear::events();
    std::sort(events.begin(), events.end(), [](const auto &a, const auto &b) { return a.date < b.date; });
    QJsonArray array;
    for (const UsageEvent &event : events)
        array.append(event.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

struct World {
    UsageBenchHome home;
    QByteArray bytes = yearFile();

    // A fresh journal file, and no journal in the process yet.
    void lay()
    {
        UsageJournal::resetSharedForTesting();
        ZefraWidgets::flush();
        QDir().mkpath(QFileInfo(UsageJournal::defaultFile()).absolutePath());
        QFile file(UsageJournal::defaultFile());
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
    }
};

// Made on first use, and gone before the application is: its resets need
// the application still there.
std::unique_ptr<World> sharedWorld;

World &world()
{
    if (!sharedWorld)
        sharedWorld = std::make_unique<World>();
    return *sharedWorld;
}

bool pageOpened = false;

// Opens the page as a click would (one turn), then lets it settle: the
// journal's read, its snapshot and the page's filling all come back as
// turns of the event loop.
void openAndSettle(benchmark::State &state)
{
    pageOpened = true;
    QElapsedTimer clock;
    clock.start();
    qint64 cpu = TurnTimingApplication::threadCpuNs();
    auto page = std::make_unique<UsageStatisticsView>();
    page->resize(780, 560);
    page->show();
    timing()->account(clock.nsecsElapsed(), TurnTimingApplication::threadCpuNs() - cpu);
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_TURNS"))
        fprintf(stderr, "click   %7.2f ms wall %7.2f ms thread\n", double(clock.nsecsElapsed()) / 1e6,
                double(TurnTimingApplication::threadCpuNs() - cpu) / 1e6);
    if (!QTest::qWaitFor([&] { return !page->isLoading(); }, 60000))
        state.SkipWithError("the journal was never read");
    // Choosing 90 days is one more click.
    clock.restart();
    cpu = TurnTimingApplication::threadCpuNs();
    page->dashboard()->setPeriod(90);
    timing()->account(clock.nsecsElapsed(), TurnTimingApplication::threadCpuNs() - cpu);
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_TURNS"))
        fprintf(stderr, "90 days %7.2f ms wall %7.2f ms thread\n", double(clock.nsecsElapsed()) / 1e6,
                double(TurnTimingApplication::threadCpuNs() - cpu) / 1e6);
    // The page counts the 90 days on its worker, then shows them.
    if (!QTest::qWaitFor([&] { return !page->isCounting(); }, 60000))
        state.SkipWithError("the 90 days were never counted");
    QTest::qWait(50);
    ZefraWidgets::flush();
    QCoreApplication::processEvents();
}

void openPage(benchmark::State &state, bool alreadyRead)
{
    double longest = 0;
    double longestCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world().lay();
        if (alreadyRead) {
            UsageJournal::shared();
            QTest::qWaitFor([] { return UsageJournal::shared().isLoaded(); }, 60000);
            ZefraWidgets::flush();
            QCoreApplication::processEvents();
        }
        timing()->restart();
        state.ResumeTiming();
        openAndSettle(state);
        longest = std::max(longest, timing()->longestMs());
        longestCpu = std::max(longestCpu, timing()->longestCpuMs());
    }
    state.counters["longest_turn_ms"] = longest;
    state.counters["longest_turn_cpu_ms"] = longestCpu;
}

void BM_OpenReadJournal_Cold(benchmark::State &state)
{
    openPage(state, true);
}
BENCHMARK(BM_OpenReadJournal_Cold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenReadJournal_Warm(benchmark::State &state)
{
    openPage(state, true);
}
BENCHMARK(BM_OpenReadJournal_Warm)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenReadJournal_ColdBesideAWindow(benchmark::State &state)
{
    if (pageOpened) {
        state.SkipWithError("needs a process of its own: --benchmark_filter=BesideAWindow");
        return;
    }
    {
        QLabel window(QStringLiteral("Tavrel"));
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            state.SkipWithError("the window never showed");
        window.repaint();
    }
    QCoreApplication::processEvents();
    openPage(state, true);
}
BENCHMARK(BM_OpenReadJournal_ColdBesideAWindow)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenWhileJournalReads(benchmark::State &state)
{
    openPage(state, false);
}
BENCHMARK(BM_OpenWhileJournalReads)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    const UsageBenchScreen screen;
    TurnTimingApplication application(argc, argv);
    const int result = runBenchmarksInFrench(argc, argv);
    sharedWorld.reset();
    return result;
}
