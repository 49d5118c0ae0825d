// The statistics over a year of use: about 200 calls a day for 350 days.
// The journal builds the 7-day figures on every append, the statistics page
// the 90-day ones on every rebuild.
#include "Tavrel/usage/UsageDashboard.h"

#include <benchmark/benchmark.h>

namespace {

const QList<UsageEvent> &yearOfEvents(double now)
{
    static const QList<UsageEvent> events = [now] {
        static const QString engines[] = {QStringLiteral("gpt"), QStringLiteral("claude"), QStringLiteral("codex"),
                                          QStringLiteral("apple")};
        static const QString models[] = {QStringLiteral("gpt-5"), QStringLiteral("claude-sonnet"),
                                         QStringLiteral("gpt-5-codex"), QStringLiteral("Apple")};
        QList<UsageEvent> list;
        const int count = 70000;
        list.reserve(count);
        for (int i = 0; i < count; ++i) {
            const int kind = i % 4;
            const double date = now - 350 * 86400.0 + i * (350 * 86400.0 / count);
            list.append(UsageEvent(engines[kind], models[kind], 1000 + i % 500, 200 + i % 300, std::nullopt,
                                   1.5 + (i % 7), i % 50 != 0, QUuid::createUuid(), date));
        }
        return list;
    }();
    return events;
}

void makeDashboard(benchmark::State &state)
{
    const double now = RecordDate::now();
    const QList<UsageEvent> &events = yearOfEvents(now);
    const UsageCalendar calendar;
    for (auto _ : state) {
        UsageDashboard dashboard = UsageDashboard::make(events, state.range(0), QStringLiteral("all"), now, calendar);
        benchmark::DoNotOptimize(dashboard);
    }
}
BENCHMARK(makeDashboard)->Arg(7)->Arg(90)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
