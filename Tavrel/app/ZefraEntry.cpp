#include "Tavrel/app/ZefraEntry.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/host/CoreStartup.h"
#include "Tavrel/app/TerminationSignals.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/SecretServiceKeychain.h"
#include "Tavrel/schedule/ConversationLink.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTimer>

#include <csignal>
#include <memory>

namespace {

QCoro::Task<void> runMode(RunMode mode, Cancellation::Token token)
{
    SchedulerService &scheduler = *AppServices::shared().scheduler;
    if (mode.kind == RunMode::Kind::schedulerLoop) {
        co_await scheduler.runForever(token);
        co_return;
    }
    const QString root = QDir::cleanPath(QDir::current().absoluteFilePath(mode.scheduleRoot));
    const bool notify = false;
    co_await scheduler.once(root, notify);
}

// The background service stays alive to hear clicks on its notifications.
void openClickedConversations()
{
    QObject::connect(&DesktopNotifications::shared(), &DesktopNotifications::opened, [](const QVariantMap &info) {
        const std::optional<QUuid> id = RecordJson::parseUuid(info.value(QStringLiteral("conversationID")).toString());
        if (id)
            ConversationLink::open(*id);
    });
}

} // namespace

namespace ZefraEntry {

int runScheduler(int argc, char **argv, const RunMode &mode)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavrel"));
    TerminationSignals::install();
    // A helper that left its run's process group comes back to us when its
    // parent ends, so that the worker can end it before it exits (by its run
    // mark: a window opened from a notification is no run's).
    ProcessTree::adoptOrphans();
    // Nobody is there to answer an unlock dialog: a locked keyring counts as
    // no credential.
    Keychain::setShared(std::make_shared<SecretServiceKeychain>(false));
    CoreStartup::install();
    if (mode.kind == RunMode::Kind::schedulerLoop)
        openClickedConversations();
    Cancellation cancellation;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&cancellation] { cancellation.cancel(); });
    const auto ended = std::make_shared<bool>(false);
    QTimer::singleShot(0, &application, [&] {
        Async::detach([](RunMode chosen, Cancellation::Token token, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            try {
                co_await runMode(chosen, token);
            } catch (...) {
                // The modes report into their own files; nothing reaches the caller.
            }
            *done = true;
            QCoreApplication::quit();
        }(mode, cancellation.token(), ended));
    });
    application.exec();
    // A termination signal: the cancelled run stops its children first.
    const QDeadlineTimer deadline(5000);
    while (!*ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ProcessTree::endMarkedChildren(std::chrono::seconds(1));
    return 0;
}

int main(int argc, char **argv, const ApplicationMain &application)
{
    // Child processes and closed sockets must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const RunMode mode = RunMode::choose(argc, argv);
    if (mode.kind != RunMode::Kind::application)
        return runScheduler(argc, argv, mode);
    // A launch that gave up waiting for another Tavrel reports it in its status.
    return application(argc, argv);
}

} // namespace ZefraEntry
