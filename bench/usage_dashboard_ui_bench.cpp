// The statistics page over a year of use (70,000 events), 90 days by day:
// shown within 300 ms, a pointer move under 2 ms of interface-thread time,
// and an append with the page open under 16 ms.
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"
#include "bench/support/UsageBenchHome.h"
#include "bench/support/UsageBenchScreen.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/UsageJournalWriter.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGraphicsView>
#include <QJsonArray>
#include <QJsonDocument>

#include <QTest>
#include <QWindow>

#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TAVREL_STEP_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define TAVREL_UNDER_VALGRIND() RUNNING_ON_VALGRIND
#else
#define TAVREL_STEP_COLLECT()
#define TAVREL_UNDER_VALGRIND() 0
#endif

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

const QList<UsageEvent> &events()
{
    static const QList<UsageEvent> year = UsageBenchYear::events();
    return year;
}

// The year's last 90 days by day, shown at the benchmarks' size.
std::unique_ptr<UsageDashboardView> ninetyDays()
{
    auto view = std::make_unique<UsageDashboardView>(events());
    view->setPeriod(90);
    view->resize(1000, 1300);
    view->show();
    return view;
}

// Shown and drawn, and what the view does once idle done: the pointer comes
// after. The plot pictured and the detail made ready are waited for: on a
// slow run (under callgrind) they would otherwise fall in the first move.
void settle(benchmark::State &state, UsageDashboardView &view)
{
    if (!QTest::qWaitForWindowExposed(&view))
        state.SkipWithError("the view never showed");
    const UsageActivityCard *card = view.activityCard();
    if (!QTest::qWaitFor([card] { return card->selectionPrepared() && card->plotPictured(); }, 60000))
        state.SkipWithError("the chart was never made ready");
    QTest::qWait(100);
}

// Each timed step's interface-thread time: a budget holds for every step,
// so the slowest and the 95th percentile count beside the mean. Where the
// kernel allows it, also the time the thread was seen running (RunSamples,
// 0.1 ms steps): on a virtual machine, the thread's processor time of a
// step also holds what the host took from its processor meanwhile.
class StepTimes {
public:
    template <typename Step> void time(Step step)
    {
        const qint64 ran = RunSamples::ns();
        const qint64 began = QDeadlineTimer::current().deadlineNSecs();
        const qint64 start = threadCpuNs();
        // Under callgrind --collect-atstart=no, the steps alone are counted:
        // their instructions over the steps the run reports.
        TAVREL_STEP_COLLECT();
        step();
        TAVREL_STEP_COLLECT();
        m_ms.push_back(double(threadCpuNs() - start) / 1e6);
        m_runMs.push_back(double(RunSamples::ns() - ran) / 1e6);
        // With TAVREL_BENCH_STEPS set, each step as it ends, with its span
        // on the monotonic clock, to find a slow one in a profiler's record
        // (perf record -k CLOCK_MONOTONIC): a step whose thread time is well
        // above its run time held a stall of its virtual processor.
        if (qEnvironmentVariableIsSet("TAVREL_BENCH_STEPS"))
            fprintf(stderr, "step %zu %.6f-%.6f %7.3f ms thread %5.1f ms run\n", m_ms.size(), double(began) / 1e9,
                    double(QDeadlineTimer::current().deadlineNSecs()) / 1e9, m_ms.back(), m_runMs.back());
    }
    void report(benchmark::State &state) const
    {
        if (TAVREL_UNDER_VALGRIND())
            fprintf(stderr, "steps %zu\n", m_ms.size());
        put(state, "ui_cpu", m_ms);
        if (m_samples.available())
            put(state, "ui_run", m_runMs);
    }

private:
    static void put(benchmark::State &state, const std::string &name, std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double ms : values)
            sum += ms;
        const auto at = [&](double fraction) {
            if (values.empty())
                return 0.0;
            return values[std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5))];
        };
        state.counters[name + "_ms"] = values.empty() ? 0.0 : sum / double(values.size());
        state.counters[name + "_p95_ms"] = at(0.95);
        state.counters[name + "_max_ms"] = values.empty() ? 0.0 : values.back();
    }

    RunSamples m_samples;
    std::vector<double> m_ms;
    std::vector<double> m_runMs;
};

// One pointer move and what it posts.
void movePointer(UsageActivityCard *card, std::optional<QPointF> point)
{
    card->pointerAt(point);
    QCoreApplication::processEvents();
}

void BM_ShowNinetyDays(benchmark::State &state)
{
    for (auto _ : state) {
        const auto view = ninetyDays();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_ShowNinetyDays)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PointerMove(benchmark::State &state)
{
    // Shown and drawn first: the page's first drawing is its opening's, not
    // the first move's.
    const auto view = ninetyDays();
    settle(state, *view);
    UsageActivityCard *card = view->activityCard();
    qsizetype index = 0;
    StepTimes moves;
    for (auto _ : state) {
        moves.time([&] { movePointer(card, card->barCentre(index)); });
        index = (index + 7) % 90;
    }
    moves.report(state);
}
BENCHMARK(BM_PointerMove)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pointer's first move over a chart just shown: the detail shows for
// the first time.
void BM_FirstPointerMove(benchmark::State &state)
{
    StepTimes moves;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = ninetyDays();
        settle(state, *view);
        UsageActivityCard *card = view->activityCard();
        const std::optional<QPointF> bar = card->barCentre(45);
        state.ResumeTiming();
        moves.time([&] { movePointer(card, bar); });
        // Its end is no part of the move.
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
    moves.report(state);
}
BENCHMARK(BM_FirstPointerMove)->Unit(benchmark::kMillisecond)->Iterations(10);

// The pointer coming over the chart again: the detail, hidden while the
// pointer was away, shows again. The argument is how long the interface
// was idle before (ms): a move after a pause finds the processor's caches
// cold, as the first move over a fresh chart does.
void BM_PointerEnters(benchmark::State &state)
{
    const auto view = ninetyDays();
    settle(state, *view);
    UsageActivityCard *card = view->activityCard();
    qsizetype index = 0;
    StepTimes moves;
    for (auto _ : state) {
        state.PauseTiming();
        card->pointerAt(std::nullopt);
        QCoreApplication::processEvents();
        if (state.range(0) > 0)
            QTest::qWait(int(state.range(0)));
        state.ResumeTiming();
        moves.time([&] { movePointer(card, card->barCentre(index)); });
        index = (index + 7) % 90;
    }
    moves.report(state);
}
BENCHMARK(BM_PointerEnters)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(100)->MinTime(1.0);

// The pointer swept across the chart by the window system, one bar per
// move, then out of the plot and back: each move as the application gets
// it (the window, the chart's own hover handling, the rule and the detail,
// the paint). The argument is how long the interface was idle before each
// sweep (ms).
void BM_PointerSweep(benchmark::State &state)
{
    const auto view = ninetyDays();
    settle(state, *view);
    UsageActivityCard *card = view->activityCard();
    QWindow *window = view->windowHandle();
    const auto windowPoint = [&](QPointF chartPoint) {
        return card->chartView()->mapTo(view.get(), chartPoint.toPoint());
    };
    const QPoint outside = windowPoint(QPointF(card->plotArea().left() - 4, card->plotArea().top() - 4));
    StepTimes moves;
    for (auto _ : state) {
        state.PauseTiming();
        QTest::mouseMove(window, outside);
        if (state.range(0) > 0)
            QTest::qWait(int(state.range(0)));
        state.ResumeTiming();
        for (qsizetype index = 0; index < 90; ++index) {
            moves.time([&] { QTest::mouseMove(window, windowPoint(*card->barCentre(index))); });
        }
    }
    moves.report(state);
}
BENCHMARK(BM_PointerSweep)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(100)->Iterations(20);

// The page's count of the year for a period, as its worker runs it at each
// opening (7 days) and each change of period: off the interface thread, but
// the figures show only once it is done. The year is in date order and read
// back from its file, as the journal writes it, reads it and tells the page
// (with the engines it names).
void countPeriod(benchmark::State &state, int days)
{
    QList<UsageEvent> ordered = events();
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.date < b.date; });
    QJsonArray file;
    for (const UsageEvent &event : ordered)
        file.append(event.toJson());
    QStringList engines;
    const UsageEventList year(
        UsageJournalWriter::decode(QJsonDocument(file).toJson(QJsonDocument::Compact), &engines).value());
    for (auto _ : state) {
        UsageDashboardView::Count count;
        count.period = days;
        count.provider = QStringLiteral("all");
        count.now = RecordDate::now();
        count.sorted = year.size();
        count.enginesFrom = year.size();
        count.knownEngines = engines;
        count.run(year);
        benchmark::DoNotOptimize(count);
    }
}

void BM_CountSevenDays(benchmark::State &state)
{
    countPeriod(state, 7);
}
BENCHMARK(BM_CountSevenDays)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CountNinetyDays(benchmark::State &state)
{
    countPeriod(state, 90);
}
BENCHMARK(BM_CountNinetyDays)->Unit(benchmark::kMillisecond)->Iterations(20);

// The shared journal holding the year.
struct JournalWorld {
    UsageBenchHome home;
    JournalWorld()
    {
        UsageJournal::resetSharedForTesting();
        UsageJournal::shared().merge(events());
    }
};

// The journal's own cost, to compare with the next one.
void BM_AppendWithoutPage(benchmark::State &state)
{
    JournalWorld world;
    for (auto _ : state) {
        UsageJournal::shared().append(
            UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1, 1, std::nullopt, 1.0, true));
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_AppendWithoutPage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AppendWithPageOpen(benchmark::State &state)
{
    JournalWorld world;
    UsageStatisticsView page;
    page.dashboard()->setPeriod(90);
    page.resize(1000, 1300);
    page.show();
    // Appends to a page already counted: its opening is the other benchmark's.
    if (!QTest::qWaitFor([&] { return !page.isLoading() && !page.isCounting(); }, 60000))
        state.SkipWithError("the page never filled");
    // The figures' first drawing and what the chart does once idle belong
    // to the opening too: the first append would otherwise pay for them.
    QTest::qWait(100);
    StepTimes appends;
    for (auto _ : state) {
        appends.time([] {
            UsageJournal::shared().append(
                UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1, 1, std::nullopt, 1.0, true));
            QCoreApplication::processEvents();
            // The drawing is posted while the append is handled: it is the
            // append's too, not the next one's.
            QCoreApplication::processEvents();
        });
    }
    appends.report(state);
}
BENCHMARK(BM_AppendWithPageOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    const UsageBenchScreen screen;
    QApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
