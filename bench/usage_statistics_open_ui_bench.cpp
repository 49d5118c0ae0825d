// Opening the statistics page over a year of use (70,000 events, about
// 10 MB of usage.json): the longest interface-thread turn while it opens
// and fills, with the journal already read and with its file still to be
// read. Budget: no turn over 50 ms. Each figure is the counter
// "longest_turn_ms"; "cold" is the first opening in the process, "warm"
// the next ones (the file itself is in the page cache either way).
#include "bench/support/BenchMain.h"
#include "bench/support/UsageBenchHome.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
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
        ++m_depth;
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        m_longest = std::max(m_longest, clock.nsecsElapsed());
        if (qEnvironmentVariableIsSet("TURNS") && clock.nsecsElapsed() > 3000000)
            fprintf(stderr, "turn %.1f ms %s %s %d\n", clock.nsecsElapsed() / 1e6, receiver->metaObject()->className(), qPrintable(receiver->objectName()), int(event->type()));
        return handled;
    }

    void restart() { m_longest = 0; }
    // Also counts a turn timed by the caller (the click that opens the page).
    void account(qint64 nanoseconds) { if (qEnvironmentVariableIsSet("TURNS")) fprintf(stderr, "click %.1f ms\n", nanoseconds / 1e6); m_longest = std::max(m_longest, nanoseconds); }
    double longestMs() const { return double(m_longest) / 1e6; }

private:
    int m_depth = 0;
    qint64 m_longest = 0;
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

// Opens the page as a click would (one turn), then lets it settle: the
// journal's read, its snapshot and the page's filling all come back as
// turns of the event loop.
void openAndSettle(benchmark::State &state)
{
    QElapsedTimer clock;
    clock.start();
    auto page = std::make_unique<UsageStatisticsView>();
    if (qEnvironmentVariableIsSet("TURNS")) fprintf(stderr, "construct %.1f ms\n", clock.nsecsElapsed() / 1e6);
    page->resize(780, 560);
    page->show();
    timing()->account(clock.nsecsElapsed());
    if (!QTest::qWaitFor([&] { return !page->isLoading(); }, 60000))
        state.SkipWithError("the journal was never read");
    // Choosing 90 days is one more click.
    clock.restart();
    page->dashboard()->setPeriod(90);
    timing()->account(clock.nsecsElapsed());
    QTest::qWait(50);
    ZefraWidgets::flush();
    QCoreApplication::processEvents();
}

void openPage(benchmark::State &state, bool alreadyRead)
{
    double longest = 0;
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
    }
    state.counters["longest_turn_ms"] = longest;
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

void BM_OpenWhileJournalReads(benchmark::State &state)
{
    openPage(state, false);
}
BENCHMARK(BM_OpenWhileJournalReads)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TurnTimingApplication application(argc, argv);
    const int result = runBenchmarksInFrench(argc, argv);
    sharedWorld.reset();
    return result;
}
