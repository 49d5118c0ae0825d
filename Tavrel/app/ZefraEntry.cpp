#include "Tavrel/app/ZefraEntry.h"

#include "Tavrel/app/AppServices.h"
#include "Tavrel/app/TerminationSignals.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/usage/UsageRecorders.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <csignal>

namespace {

QCoro::Task<void> runMode(RunMode mode)
{
    SchedulerService &scheduler = *AppServices::shared().scheduler;
    if (mode.kind == RunMode::Kind::schedulerLoop)
        co_await scheduler.runForever();
    else
        co_await scheduler.once(QDir::cleanPath(QDir::current().absoluteFilePath(mode.scheduleRoot)), false);
}

} // namespace

namespace ZefraEntry {

int runScheduler(int argc, char **argv, const RunMode &mode)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavrel"));
    TerminationSignals::install();
    UsageRecorders::install();
    bool ended = false;
    QTimer::singleShot(0, &application, [&] {
        Async::detach([](RunMode chosen, bool *done) -> QCoro::Task<void> {
            try {
                co_await runMode(chosen);
            } catch (...) {
                // The modes report into their own files; nothing reaches the caller.
            }
            *done = true;
            QCoreApplication::quit();
        }(mode, &ended));
    });
    if (!ended)
        application.exec();
    return 0;
}

int main(int argc, char **argv, const ApplicationMain &application)
{
    // Child processes and closed sockets must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const RunMode mode = RunMode::choose(argc, argv);
    if (mode.kind != RunMode::Kind::application)
        return runScheduler(argc, argv, mode);
    application(argc, argv);
    return 0;
}

} // namespace ZefraEntry
