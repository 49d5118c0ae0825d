// One screen capture through the desktop portal in a headless GNOME session
// of the benchmark's own (Tavrel an X11 client of its XWayland), with the
// restore token held: its wall time and the CPU time of the interface
// thread, which only sends the portal's questions and takes the frame.
// "cold" is the first capture of the process, by a new capture object that
// reads the kept token (the PipeWire part is opened then); "warm" the later
// ones. Run it several times for several cold figures.
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalScreenCapture.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"

#include <QGuiApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace {

std::shared_ptr<PortalScreenCapture> capture;

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void measure(benchmark::State &state)
{
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const QImage image = Async::waitFor(capture->capture({}));
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        cpu += threadCpuSeconds() - cpuBefore;
        state.SetIterationTime(wall.count());
        if (image.isNull())
            state.SkipWithError("no picture");
    }
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
}

void cold(benchmark::State &state)
{
    capture = std::make_shared<PortalScreenCapture>();
    measure(state);
}

void warm(benchmark::State &state)
{
    measure(state);
}

BENCHMARK(cold)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(warm)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The desktop's chooser, answered once as the tests do, leaves the token the
// measured captures read.
bool allowOnce(QString *failure)
{
    PortalScreenCapture first;
    MutterInput input;
    PortalDialogs dialogs(input);
    bool done = false;
    QString error;
    Async::detach([](PortalScreenCapture &asking, bool &finished, QString &why) -> QCoro::Task<void> {
        try {
            auto request = asking.requestPermission({});
            co_await std::move(request);
        } catch (const BridgeError &refusal) {
            why = refusal.message();
        } catch (...) {
            why = QStringLiteral("cancelled");
        }
        finished = true;
    }(first, done, error));
    if (!dialogs.shareScreen(240000)) {
        *failure = dialogs.failure();
        return false;
    }
    const QDeadlineTimer deadline(240000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!done || !error.isEmpty() || !first.holdsRestoreToken()) {
        *failure = error.isEmpty() ? QStringLiteral("no restore token") : error;
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        qputenv(name, QFile::encodeName(home.filePath(QString::fromLatin1(name))));
    GnomeSession session;
    if (!session.running()) {
        qWarning("No GNOME session: %s", qPrintable(session.failure()));
        return 1;
    }
    session.exportEnvironment();
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        if (!Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(240000)))) {
            qWarning("The desktop portal did not answer");
            status = 1;
        } else {
            QString failure;
            if (!allowOnce(&failure)) {
                qWarning("The screen-cast chooser was not answered: %s", qPrintable(failure));
                status = 1;
            } else {
                benchmark::Initialize(&argc, argv);
                benchmark::RunSpecifiedBenchmarks();
                benchmark::Shutdown();
            }
        }
        capture.reset();
    }
    session.stop();
    return status;
}
