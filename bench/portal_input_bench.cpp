// A click through the desktop's remote-desktop portal, on a headless GNOME
// session of its own with gnome-calculator in front: wall time and the
// interface thread's processor time of one click, warm (the session held) and
// first (the session started with it, the desktop's dialog included; the
// dialog is answered from another thread, whose work is not counted as the
// interface thread's). A click ends when the portal has taken its events
// (motion, press, release, one after the other), after the check through
// AT-SPI that the calculator is in front. Run it with its own folders:
//   sh tests/support/run-isolated.sh portal_input_bench <build>/bench/portal_input_bench
//
// Needs the desktop packages (scripts/desktop-packages.txt).

#include "bench/support/InterfaceTurns.h"
#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalSyntheticInput.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"

#include <QGuiApplication>
#include <QDBusInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

struct World {
    std::shared_ptr<AtSpiAccessibilityTree> tree;
    std::shared_ptr<PortalSyntheticInput> input;
    QProcess calculator;
    // A point on the calculator's display: a click there changes nothing.
    SyntheticInput::ScreenPoint point;
};

World *world = nullptr;

SyntheticInput::Call call()
{
    return {QDeadlineTimer(30000), {}};
}

// One click on the interface thread: its wall time and the thread's
// processor time, in milliseconds.
std::pair<double, double> timedClick()
{
    QElapsedTimer wall;
    wall.start();
    const qint64 cpu = threadCpuNs();
    const auto outcome = Async::waitFor(
        world->input->click(qint32(world->calculator.processId()), world->point, SyntheticInput::Button::left, call()));
    const double cpuMs = double(threadCpuNs() - cpu) / 1e6;
    const double wallMs = double(wall.nsecsElapsed()) / 1e6;
    if (outcome != SyntheticInput::Outcome::sent)
        std::fprintf(stderr, "click not sent: %d\n", int(outcome));
    return {wallMs, cpuMs};
}

void report(benchmark::State &state, double wallMs, double cpuMs, int clicks)
{
    state.counters["wall_ms"] = benchmark::Counter(wallMs / clicks);
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpuMs / clicks);
}

void BM_WarmClick(benchmark::State &state)
{
    if (!world->input->holdsSession()) {
        state.SkipWithError("no session held: run BM_FirstClick first");
        return;
    }
    double wall = 0, cpu = 0;
    int clicks = 0;
    for (auto _ : state) {
        const auto [wallMs, cpuMs] = timedClick();
        state.SetIterationTime(wallMs / 1000);
        wall += wallMs;
        cpu += cpuMs;
        ++clicks;
    }
    report(state, wall, cpu, clicks);
}

void BM_FirstClick(benchmark::State &state)
{
    double wall = 0, cpu = 0;
    int clicks = 0;
    for (auto _ : state) {
        world->input->endSession();
        // The user, elsewhere: answers the desktop's dialog when it shows.
        bool answered = false;
        QString failure;
        std::unique_ptr<QThread> user(QThread::create([&answered, &failure] {
            MutterInput mutter;
            PortalDialogs dialogs(mutter);
            answered = dialogs.allowRemoteDesktop(120000);
            failure = dialogs.failure();
        }));
        user->start();
        const auto [wallMs, cpuMs] = timedClick();
        user->wait();
        if (!answered)
            std::fprintf(stderr, "dialog not answered: %s\n", qPrintable(failure));
        state.SetIterationTime(wallMs / 1000);
        wall += wallMs;
        cpu += cpuMs;
        ++clicks;
    }
    report(state, wall, cpu, clicks);
}

BENCHMARK(BM_FirstClick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WarmClick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

template <typename Check> bool waitUntil(Check check, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!check()) {
        if (deadline.hasExpired())
            return false;
        Async::waitFor(Async::delay(std::chrono::milliseconds(100)));
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    GnomeSession session;
    if (!session.running()) {
        std::fprintf(stderr, "no GNOME session: %s\n", qPrintable(session.failure()));
        return 1;
    }
    session.exportEnvironment();
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        World state;
        world = &state;
        state.tree = std::make_shared<AtSpiAccessibilityTree>();
        AccessibilityTree::setShared(state.tree);
        state.tree->requestPermission();
        state.input = std::make_shared<PortalSyntheticInput>();
        // The seat of a headless session has no keyboard until a remote
        // session makes one, and without one no window shows as active: this
        // one stands for the user's own keyboard.
        MutterInput keyboard;
        const bool ready = waitUntil([&] { return state.tree->permission().allowed; }, 60000) &&
                           waitUntil(GnomeSession::leaveOverview, 60000) &&
                           Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(60000)));
        state.calculator.start(QStringLiteral("gnome-calculator"), {});
        const qint32 pid = qint32(state.calculator.processId());
        // The history above the display of the maximised window: a click
        // there changes nothing.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
        state.point = {QPoint(work.center().x(), work.y() + 200), screen};
        if (!ready ||
            !waitUntil(
                [&] { return Async::waitFor(state.tree->windowActive(pid, QDeadlineTimer(5000))).value_or(false); },
                120000) ||
            !keyboard.combo(QStringLiteral("super+Up"))) {
            std::fprintf(stderr, "the calculator did not come up in front\n");
            status = 1;
        } else {
            // The maximised window settles.
            Async::waitFor(Async::delay(std::chrono::seconds(2)));
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
        state.input->endSession();
        state.calculator.kill();
        state.calculator.waitForFinished(30000);
        AccessibilityTree::setShared({});
        world = nullptr;
    }
    session.stop();
    return status;
}
