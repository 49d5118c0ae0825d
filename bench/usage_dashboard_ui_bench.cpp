// The statistics page over a year of use (70,000 events), 90 days by day:
// shown within 300 ms, a pointer move under 5 ms of interface-thread time,
// and an append with the page open adding under 50 ms to the journal's own
// cost.
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

QList<UsageEvent> yearOfUse()
{
    QRandomGenerator random(11);
    const QStringList engines{"gpt", "claude", "gemini", "apple", "deepseek", "codex"};
    const QStringList models{"gpt-5.6-sol", "claude-sonnet-5-5", "gemini-3.8-flash",
                             "Apple",       "deepseek-flash",    "gpt-6-luna"};
    const double now = RecordDate::now();
    QList<UsageEvent> events;
    events.reserve(70'000);
    for (int i = 0; i < 70'000; ++i) {
        const int e = int(random.bounded(6));
        events << UsageEvent(engines[e], models[e], std::optional<qint64>(random.bounded(4000)),
                             std::optional<qint64>(random.bounded(1500)), std::nullopt, random.bounded(8.0), true,
                             QUuid::createUuid(), now - random.bounded(365.0 * 86400));
    }
    return events;
}

const QList<UsageEvent> &events()
{
    static const QList<UsageEvent> year = yearOfUse();
    return year;
}

void BM_ShowNinetyDays(benchmark::State &state)
{
    for (auto _ : state) {
        UsageDashboardView view(events());
        view.setPeriod(90);
        view.resize(1000, 1300);
        view.show();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_ShowNinetyDays)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PointerMove(benchmark::State &state)
{
    UsageDashboardView view(events());
    view.setPeriod(90);
    view.resize(1000, 1300);
    view.show();
    QCoreApplication::processEvents();
    UsageActivityCard *card = view.activityCard();
    qsizetype index = 0;
    for (auto _ : state) {
        card->pointerAt(card->barCentre(index));
        QCoreApplication::processEvents();
        index = (index + 7) % 90;
    }
}
BENCHMARK(BM_PointerMove)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct JournalWorld {
    QTemporaryDir root;
    JournalWorld()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
        Preferences::resetStandard();
        WidgetTimelines::setCurrent(std::make_shared<RecordingWidgetTimelines>());
        ZefraWidgets::resetForTesting();
        UsageJournal::resetSharedForTesting();
        UsageJournal::shared().merge(events());
    }
    ~JournalWorld()
    {
        UsageJournal::resetSharedForTesting();
        ZefraWidgets::resetForTesting();
        WidgetTimelines::setCurrent(nullptr);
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
    QCoreApplication::processEvents();
    for (auto _ : state) {
        UsageJournal::shared().append(
            UsageEvent(QStringLiteral("gpt"), QStringLiteral("gpt-5"), 1, 1, std::nullopt, 1.0, true));
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_AppendWithPageOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
