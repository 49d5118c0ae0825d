// Opening the statistics page over a year of use (70,000 events, about
// 10 MB of usage.json) as the application opens it: the main window is on
// screen (the process's first window, its fonts and accessibility already
// up), and the page comes in the settings window, a window of its own, made
// at the click (from the main window) or already open on another section
// (from its section list). Measured: the longest interface-thread turn from
// the click until the page shows its figures for 90 days. Budget: no turn
// over 50 ms, and the interface thread's time over the whole opening
// ("opening_cpu_ms") within 50 ms. Counters: "longest_turn_ms" (wall) and "longest_turn_cpu_ms"
// (the same turns' thread time); "click_ms" / "click_cpu_ms" the click's own
// turn; "shown_ms" the wall time from the click until the figures show in
// the window on screen; "opening_ms" the wall time from the click until the
// 90 days show; "opening_cpu_ms" the interface thread's time over the whole
// opening, every turn added (mean per opening); "opening_faults" the page
// faults the interface thread took over it (mean per opening): memory
// touched for the first time, which on a virtual machine is a large part of
// a first opening's time. Wall times are the slowest opening's.
// "Cold" is the process's first opening (run it alone, in a fresh process:
// bench/usage_statistics_open.sh does, also beside busy loops), "Warm" the
// next ones (the file itself is in the page cache either way).
// With TAVREL_BENCH_SHOTS set to a folder, the first opening's window is
// saved there once settled ("statistics.png"), and again with the pointer
// over a bar of the 90 days ("statistics-detail.png"), to compare how the
// page looks before and after a change (under Xvfb: QT_QPA_PLATFORM=xcb).
#include "bench/support/BenchMain.h"
#include "bench/support/UsageBenchHome.h"
#include "bench/support/UsageBenchScreen.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/WindowRegistrations.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/TavrelApplicationStyle.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgets.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TAVREL_OPENING_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define TAVREL_TURN_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#define TAVREL_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define TAVREL_OPENING_COLLECT()
#define TAVREL_TURN_DUMP(name)
#define TAVREL_UNDER_VALGRIND() false
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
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
        // Named now: the event may delete its receiver (a window closing).
        const QMetaObject *type = receiver ? receiver->metaObject() : nullptr;
        const QString name = m_traceNs > 0 && receiver ? receiver->objectName() : QString();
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
            trace(type, name, event->type(), wall, spent, m_since.nsecsElapsed() - wall);
        if (m_dumpTurns) {
            const QByteArray turn = QByteArray("turn ") + QByteArray::number(int(event->type())) + ' ' +
                                    (type ? type->className() : "") + ' ' + name.toUtf8();
            TAVREL_TURN_DUMP(turn.constData());
        }
        if (m_waiting && m_until && m_until())
            m_waiting->quit();
        return handled;
    }

    // Runs the event loop until `done` holds after a turn, or `ms` pass. The
    // loop sleeps while nothing comes, as the application's does: polling
    // (QTest::qWaitFor sleeps 10 ms between looks) would add its sleeps to
    // the wall times measured.
    bool waitFor(const std::function<bool()> &done, int ms)
    {
        if (done())
            return true;
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
        limit.start(ms);
        m_until = done;
        m_waiting = &loop;
        loop.exec();
        m_waiting = nullptr;
        m_until = nullptr;
        return done();
    }

    // What the caller runs inside counts as one turn (the click): the
    // events it sends are part of it, not turns of their own.
    template <typename Work> void asOneTurn(Work &&work)
    {
        ++m_depth;
        work();
        --m_depth;
    }

    static qint64 threadCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // Page faults of the calling thread so far, those that needed no disk
    // read (fresh memory) and those that did.
    static qint64 threadFaults()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return qint64(usage.ru_minflt) + qint64(usage.ru_majflt);
    }

    void restart()
    {
        m_longest = m_longestCpu = 0;
        m_since.start();
    }

    // TAVREL_BENCH_TURNS=<ms>: every turn at least that long (0.5 works), on
    // stderr with its start after the click, to see where an opening's time
    // goes.
    static void trace(const QMetaObject *type, const QString &name, QEvent::Type event, qint64 wall, qint64 cpu,
                      qint64 at)
    {
        fprintf(stderr, "turn at %7.2f: %7.2f ms wall %7.2f ms thread  event %4d  %s %s\n", double(at) / 1e6,
                double(wall) / 1e6, double(cpu) / 1e6, int(event), type ? type->className() : "", qPrintable(name));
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
    QEventLoop *m_waiting = nullptr;
    std::function<bool()> m_until;
    qint64 m_traceNs = qint64(qEnvironmentVariable("TAVREL_BENCH_TURNS").toDouble() * 1e6);
    // TAVREL_BENCH_DUMP_TURNS=1 under callgrind: a profile per turn, named
    // after its event, to see which turn of an opening costs what.
    bool m_dumpTurns = qEnvironmentVariableIsSet("TAVREL_BENCH_DUMP_TURNS");
    QElapsedTimer m_since;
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

const QString settingsWindow = QStringLiteral("settings");

// The application's home, its store and its main window on screen, as
// they are when the user can first reach the statistics.
struct World {
    UsageBenchHome home{BenchHome::settledPreferences()};
    QByteArray bytes = yearFile();
    std::unique_ptr<AssistantStore> store = std::make_unique<AssistantStore>(home.home().environment());
    std::unique_ptr<QWidget> mainWindow;

    World()
    {
        WindowRegistrations::install();
        mainWindow.reset(tavrelSurface(new MainView(*store, nullptr)));
        mainWindow->resize(1100, 800);
        mainWindow->show();
        QTest::qWaitForWindowExposed(mainWindow.get());
        // What the main window does once on screen, done: under valgrind,
        // some fifty times slower, its idle work would reach the opening.
        QTest::qWait(TAVREL_UNDER_VALGRIND() ? 25000 : 500);
    }

    ~World()
    {
        closeSettings();
        mainWindow.reset();
        store.reset();
    }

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

    // The settings window closed and a fresh journal laid; `read`: the
    // journal read in already, as after the application's start.
    void afresh(bool read)
    {
        closeSettings();
        lay();
        if (!read)
            return;
        UsageJournal::shared();
        QTest::qWaitFor([] { return UsageJournal::shared().isLoaded(); }, 60000);
        ZefraWidgets::flush();
        QCoreApplication::processEvents();
    }

    // As the user closes it: the window and its page go.
    static void closeSettings()
    {
        ZefraWindows::close(settingsWindow);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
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

QWidget *openSettingsWindow()
{
    ZefraWindowController *controller = ZefraWindows::controller(settingsWindow);
    return controller ? controller->window() : nullptr;
}

enum class Route {
    // The main window's link to the statistics: the settings window is made.
    mainWindow,
    // The settings window is open on another section: a click in its list.
    sectionList,
};

void click(Route route)
{
    if (route == Route::mainWindow) {
        AppWindows::shared().showSettings(world().store.get(), QStringLiteral("statistics"));
        return;
    }
    QListWidget *list = openSettingsWindow()->findChild<ZefraSettingsView *>()->sidebar();
    for (int row = 0; row < list->count(); ++row)
        if (list->item(row)->data(Qt::UserRole).toString() == QLatin1String("statistics"))
            list->setCurrentRow(row);
}

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct Opening {
    double clickMs = 0;
    double clickCpuMs = 0;
    double shownMs = 0;
    double wallMs = 0;
    double cpuMs = 0;
    qint64 faults = 0;
};

// Opens the page as a click would (one turn), then lets it settle: the
// window's showing, the journal's read, its snapshot and the page's filling
// all come back as turns of the event loop.
Opening openAndSettle(benchmark::State &state, Route route)
{
    Opening opening;
    const qint64 openingCpu = TurnTimingApplication::threadCpuNs();
    const qint64 openingFaults = TurnTimingApplication::threadFaults();
    const bool traced = qEnvironmentVariableIsSet("TAVREL_BENCH_TURNS");
    QElapsedTimer clock;
    clock.start();
    const qint64 clickStart = monotonicNs();
    qint64 cpu = TurnTimingApplication::threadCpuNs();
    timing()->asOneTurn([route] { click(route); });
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_DUMP_TURNS"))
        TAVREL_TURN_DUMP("click");
    opening.clickMs = double(clock.nsecsElapsed()) / 1e6;
    opening.clickCpuMs = double(TurnTimingApplication::threadCpuNs() - cpu) / 1e6;
    timing()->account(clock.nsecsElapsed(), TurnTimingApplication::threadCpuNs() - cpu);
    // The click's start on the monotonic clock, to cut a profile (perf
    // record -k mono) to the opening.
    if (traced)
        fprintf(stderr, "click   %7.2f ms wall %7.2f ms thread, began at %.6f s monotonic\n", opening.clickMs,
                opening.clickCpuMs, double(clickStart) / 1e9);
    QWidget *window = openSettingsWindow();
    QPointer<UsageStatisticsView> page = window ? window->findChild<UsageStatisticsView *>() : nullptr;
    if (!page) {
        state.SkipWithError("the statistics page never opened");
        return opening;
    }
    const auto shown = [&] {
        return !page || (!page->isLoading() && window->windowHandle() && window->windowHandle()->isExposed());
    };
    if (!timing()->waitFor(shown, 60000))
        state.SkipWithError("the page never showed its figures");
    opening.shownMs = double(clock.nsecsElapsed()) / 1e6;
    if (!page)
        return opening;
    // Choosing 90 days is one more click.
    const qint64 ninety = clock.nsecsElapsed();
    cpu = TurnTimingApplication::threadCpuNs();
    timing()->asOneTurn([&] { page->dashboard()->setPeriod(90); });
    if (qEnvironmentVariableIsSet("TAVREL_BENCH_DUMP_TURNS"))
        TAVREL_TURN_DUMP("90 days");
    timing()->account(clock.nsecsElapsed() - ninety, TurnTimingApplication::threadCpuNs() - cpu);
    if (traced)
        fprintf(stderr, "90 days %7.2f ms wall %7.2f ms thread\n", double(clock.nsecsElapsed() - ninety) / 1e6,
                double(TurnTimingApplication::threadCpuNs() - cpu) / 1e6);
    // The page counts the 90 days on its worker, then shows them.
    if (!timing()->waitFor([&] { return !page || !page->isCounting(); }, 60000))
        state.SkipWithError("the 90 days were never counted");
    opening.wallMs = double(clock.nsecsElapsed()) / 1e6;
    // What the showing still sends (its paints) belongs to the opening.
    QTest::qWait(50);
    ZefraWidgets::flush();
    QCoreApplication::processEvents();
    opening.cpuMs = double(TurnTimingApplication::threadCpuNs() - openingCpu) / 1e6;
    opening.faults = TurnTimingApplication::threadFaults() - openingFaults;
    return opening;
}

// The window as drawn, then with the detail of a bar shown, into `folder`.
void savePictures(const QString &folder)
{
    QWidget *window = openSettingsWindow();
    auto *page = window ? window->findChild<UsageStatisticsView *>() : nullptr;
    if (!page)
        return;
    QDir().mkpath(folder);
    QTest::qWait(200);
    window->grab().save(QDir(folder).filePath(QStringLiteral("statistics.png")));
    UsageActivityCard *card = page->dashboard()->activityCard();
    card->pointerAt(card->barCentre(45));
    QTest::qWait(200);
    window->grab().save(QDir(folder).filePath(QStringLiteral("statistics-detail.png")));
    card->pointerAt(std::nullopt);
}

void openPage(benchmark::State &state, Route route, bool alreadyRead)
{
    double longest = 0;
    double longestCpu = 0;
    Opening slowest;
    double openingsCpu = 0;
    qint64 openingsFaults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world().afresh(alreadyRead);
        if (route == Route::sectionList) {
            ZefraWindows::settings(world().store.get(), SettingsSection::general);
            QTest::qWaitForWindowExposed(openSettingsWindow());
            QTest::qWait(100);
        }
        timing()->restart();
        state.ResumeTiming();
        // Under callgrind --collect-atstart=no, the openings alone are
        // counted, not the world made before them.
        TAVREL_OPENING_COLLECT();
        const Opening opening = openAndSettle(state, route);
        TAVREL_OPENING_COLLECT();
        longest = std::max(longest, timing()->longestMs());
        longestCpu = std::max(longestCpu, timing()->longestCpuMs());
        slowest.clickMs = std::max(slowest.clickMs, opening.clickMs);
        slowest.clickCpuMs = std::max(slowest.clickCpuMs, opening.clickCpuMs);
        slowest.shownMs = std::max(slowest.shownMs, opening.shownMs);
        slowest.wallMs = std::max(slowest.wallMs, opening.wallMs);
        openingsCpu += opening.cpuMs;
        openingsFaults += opening.faults;
        // After the opening's figures are taken: the pictures' turns are none of it.
        static bool pictured = false;
        if (!pictured && qEnvironmentVariableIsSet("TAVREL_BENCH_SHOTS")) {
            pictured = true;
            savePictures(qEnvironmentVariable("TAVREL_BENCH_SHOTS"));
        }
    }
    World::closeSettings();
    state.counters["longest_turn_ms"] = longest;
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    state.counters["click_ms"] = slowest.clickMs;
    state.counters["click_cpu_ms"] = slowest.clickCpuMs;
    state.counters["shown_ms"] = slowest.shownMs;
    state.counters["opening_ms"] = slowest.wallMs;
    const double openings = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["opening_cpu_ms"] = openingsCpu / openings;
    state.counters["opening_faults"] = double(openingsFaults) / openings;
}

void BM_OpenFromMainWindow_Cold(benchmark::State &state)
{
    openPage(state, Route::mainWindow, true);
}
BENCHMARK(BM_OpenFromMainWindow_Cold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenFromMainWindow_Warm(benchmark::State &state)
{
    openPage(state, Route::mainWindow, true);
}
BENCHMARK(BM_OpenFromMainWindow_Warm)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenFromSectionList(benchmark::State &state)
{
    openPage(state, Route::sectionList, true);
}
BENCHMARK(BM_OpenFromSectionList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenWhileJournalReads(benchmark::State &state)
{
    openPage(state, Route::mainWindow, false);
}
BENCHMARK(BM_OpenWhileJournalReads)->Unit(benchmark::kMillisecond)->Iterations(5);

// The settings window's own part of an opening, many times over (a mean
// where the openings above give the slowest): "click_cpu_ms", the click that
// makes the window with its section list and the page's frame;
// "showing_cpu_ms", the click and the turns until the window is exposed and
// painted once. The page's filling is let settle outside the measure.
void BM_SettingsWindowMaking(benchmark::State &state)
{
    qint64 clickCpu = 0;
    qint64 showingCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world().afresh(true);
        state.ResumeTiming();
        const qint64 start = TurnTimingApplication::threadCpuNs();
        timing()->asOneTurn([] { click(Route::mainWindow); });
        clickCpu += TurnTimingApplication::threadCpuNs() - start;
        QWidget *window = openSettingsWindow();
        if (!window || !timing()->waitFor([window] { return window->windowHandle()->isExposed(); }, 60000)) {
            state.SkipWithError("the settings window never showed");
            return;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        showingCpu += TurnTimingApplication::threadCpuNs() - start;
        state.PauseTiming();
        auto *page = window->findChild<UsageStatisticsView *>();
        timing()->waitFor([page] { return !page->isLoading() && !page->isCounting(); }, 60000);
        QTest::qWait(20);
        state.ResumeTiming();
    }
    World::closeSettings();
    const double runs = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["click_cpu_ms"] = double(clickCpu) / 1e6 / runs;
    state.counters["showing_cpu_ms"] = double(showingCpu) / 1e6 / runs;
}
BENCHMARK(BM_SettingsWindowMaking)->Unit(benchmark::kMillisecond)->Iterations(30);

// The pointer over the 90-day chart of the page as the application shows
// it, in the settings window (its surface's style, the section list beside):
// "first_move_cpu_ms" the first move over a page just filled (the detail
// shows for the first time), "move_cpu_ms" a move to another bar after it,
// each with what it posts (its paints). Means over the openings, and the
// slowest ("first_move_max_cpu_ms", "move_max_cpu_ms"). Budget: 2 ms.
void BM_PointerMoveInWindow(benchmark::State &state)
{
    qint64 firstCpu = 0;
    qint64 moveCpu = 0;
    qint64 firstMax = 0;
    qint64 moveMax = 0;
    const auto move = [](UsageActivityCard *card, qsizetype bar) {
        const qint64 start = TurnTimingApplication::threadCpuNs();
        timing()->asOneTurn([&] {
            card->pointerAt(card->barCentre(bar));
            QCoreApplication::processEvents();
        });
        return TurnTimingApplication::threadCpuNs() - start;
    };
    for (auto _ : state) {
        state.PauseTiming();
        world().afresh(true);
        click(Route::mainWindow);
        QWidget *window = openSettingsWindow();
        QPointer<UsageStatisticsView> page = window ? window->findChild<UsageStatisticsView *>() : nullptr;
        if (!page || !timing()->waitFor([&] { return !page->isLoading(); }, 60000)) {
            state.SkipWithError("the statistics page never opened");
            return;
        }
        page->dashboard()->setPeriod(90);
        timing()->waitFor([&] { return !page->isCounting(); }, 60000);
        // Shown, drawn, and what the page does once idle done.
        QTest::qWait(200);
        UsageActivityCard *card = page->dashboard()->activityCard();
        state.ResumeTiming();
        const qint64 first = move(card, 45);
        const qint64 next = move(card, 52);
        if (qEnvironmentVariableIsSet("TAVREL_BENCH_TURNS"))
            fprintf(stderr, "moves %7.2f %7.2f ms thread\n", double(first) / 1e6, double(next) / 1e6);
        firstCpu += first;
        moveCpu += next;
        firstMax = std::max(firstMax, first);
        moveMax = std::max(moveMax, next);
    }
    World::closeSettings();
    const double runs = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["first_move_cpu_ms"] = double(firstCpu) / 1e6 / runs;
    state.counters["move_cpu_ms"] = double(moveCpu) / 1e6 / runs;
    state.counters["first_move_max_cpu_ms"] = double(firstMax) / 1e6;
    state.counters["move_max_cpu_ms"] = double(moveMax) / 1e6;
}
BENCHMARK(BM_PointerMoveInWindow)->Unit(benchmark::kMillisecond)->Iterations(8);

// One paint of the settings window's section list, as each opening and
// each change of section draws it: "paint_cpu_ms" per paint.
void BM_SectionListPaint(benchmark::State &state)
{
    World::closeSettings();
    ZefraWindows::settings(world().store.get(), SettingsSection::general);
    QWidget *window = openSettingsWindow();
    if (!QTest::qWaitForWindowExposed(window)) {
        state.SkipWithError("the settings window never showed");
        return;
    }
    QWidget *list = window->findChild<ZefraSettingsView *>()->sidebar()->viewport();
    list->repaint();
    qint64 cpu = 0;
    for (auto _ : state) {
        const qint64 start = TurnTimingApplication::threadCpuNs();
        list->repaint();
        cpu += TurnTimingApplication::threadCpuNs() - start;
    }
    World::closeSettings();
    state.counters["paint_cpu_ms"] =
        double(cpu) / 1e6 / double(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_SectionListPaint)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

int main(int argc, char **argv)
{
    const UsageBenchScreen screen;
    TurnTimingApplication application(argc, argv);
    // As the application starts: its style, and the conversation pane's
    // parts its main window shows.
    TavrelApplicationStyle::install();
    ConversationPaneParts::install();
    const int result = runBenchmarksInFrench(argc, argv);
    sharedWorld.reset();
    MainViewParts::shared().reset();
    return result;
}
