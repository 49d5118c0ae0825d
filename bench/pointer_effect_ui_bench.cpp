// Interface-thread time of one pointer move over the general settings page
// at 50 moves a second, with the pointer trail on and off: the trail must
// add little to a move (at most 2 ms), however large the page under it.

#include "bench/support/BenchHome.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"
#include "Tavrel/shell/widgets/PointerSurfaceView.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>

namespace {

struct World {
    BenchHome home;
    std::unique_ptr<AssistantStore> store = std::make_unique<AssistantStore>(home.environment());
};

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// First argument 1: the trail on (as by default); 0: off, the page's own cost
// of a move. Second: the pointer's path per move in pixels (20: an ordinary
// hand at 1,000 px a second; 100: a fling, whose trail covers much of the page).
void BM_PointerMoveOverSettings(benchmark::State &state)
{
    const bool trail = state.range(0) != 0;
    World world;
    ZefraHostedContent host([&] { return new GeneralPreferencesView(world.store.get()); }, {});
    host.resize(1000, 730);
    host.show();
    QApplication::setActiveWindow(&host);
    if (!QTest::qWaitForWindowActive(&host)) {
        state.SkipWithError("the window never became active");
        return;
    }
    PointerSurfaceView *overlay = host.pointerSurface();
    overlay->configure(trail, false);
    QWindow *window = host.windowHandle();
    QCoreApplication::processEvents();

    int step = 0;
    for (auto _ : state) {
        // A circle across the page, one move every 20 ms, as a hand moves.
        const double angle = step++ * double(state.range(1)) / 290.0;
        const QPointF point(500 + 300 * std::cos(angle), 365 + 250 * std::sin(angle));
        const double started = threadSeconds();
        QMouseEvent move(QEvent::MouseMove, point, point, window->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QTest::qWait(20); // the trail's frames and the repaints they ask for
        state.SetIterationTime(threadSeconds() - started);
    }
    state.counters["trail_animating"] = overlay->animating() ? 1 : 0;
}
BENCHMARK(BM_PointerMoveOverSettings)
    ->Args({1, 20})
    ->Args({1, 100})
    ->Args({0, 20})
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(250);

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
