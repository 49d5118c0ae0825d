/*
 * Starts the application's services around a store and stops them in a fixed order. The scheduler
 * refresh runs on a pool thread and hands back an optional error text, which a watcher delivers to
 * the store on this object's thread. The destructor and the termination path both wait for work
 * that would otherwise outlive them.
 */
#include "Tavrel/app/ZefraLifecycle.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/codex/BridgeJobs.h"
#include "Tavrel/codex/BridgeOptions.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/ComputerCommand.h"
#include "Tavrel/platform/ProcessTree.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QFutureWatcher>
#include <QtConcurrent>

void ZefraLifecycle::wire(AssistantStore *store)
{
    AppServices &services = AppServices::shared();
    m_store = store;
    services.quickAccess->attach(store);
    services.companion->attach(store);
    services.onboarding->presentIfNeeded(store);
    services.updates->start();
    refreshScheduler();
}

ZefraLifecycle::~ZefraLifecycle()
{
    m_refresh.waitForFinished();
}

void ZefraLifecycle::refreshScheduler()
{
    // wire() may be called again during a refresh; the one under way then serves both calls.
    if (m_refresh.isRunning())
        return;
    // The worker uses this raw pointer on another thread, so the scheduler must stay in place
    // until the refresh ends.
    SchedulerService *scheduler = AppServices::shared().scheduler.get();
    m_refresh = QtConcurrent::run(&BackgroundPool::shared(), [scheduler]() -> std::optional<QString> {
        try {
            scheduler->refreshInstalledLocation();
        } catch (const BridgeError &error) {
            return error.message();
        } catch (const std::exception &error) {
            return QString::fromUtf8(error.what());
        }
        return std::nullopt;
    });
    auto *watcher = new QFutureWatcher<std::optional<QString>>(this);
    // Connected before setFuture(), so a refresh that ends at once is still noticed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const std::optional<QString> failure = watcher->result();
        // The store may have been deleted meanwhile; the QPointer is then null and the error is
        // dropped, but the signal is still emitted.
        if (failure && m_store)
            m_store->setErrorMessage(*failure);
        Q_EMIT schedulerRefreshed();
    });
    watcher->setFuture(m_refresh);
}

void ZefraLifecycle::applicationWillTerminate()
{
    if (m_terminated)
        return;
    // Set before the steps, so a call made from within one of them returns at once.
    m_terminated = true;
    AppServices &services = AppServices::shared();
    services.companion->stop();
    services.quickAccess->stop();
    services.updates->stop();
    if (m_store) {
        m_store->stopAll();
        // Waiting after the stop also covers a save that stopping starts.
        m_store->waitForSaves();
    }
    ComputerCommand::stopAll();
    // The application must not quit during the jobs' grace: a child that
    // ignores SIGTERM would outlive it. Then the runs' descendants that left
    // their group and were handed back to us go too; a program opened for
    // the user that came back to us stays.
    BridgeJobs::waitForAll(BridgeOptions().grace + std::chrono::seconds(2));
    ProcessTree::endMarkedChildren(std::chrono::seconds(1));
    if (services.stopWakeLocks)
        services.stopWakeLocks();
}
