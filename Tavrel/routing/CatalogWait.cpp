/*
 * Suspends the caller on a private QObject whose done signal is raised by either the task's end or
 * the token's cancellation, whichever comes first.
 */
#include "Tavrel/routing/CatalogWait.h"

#include <QCoroSignal>
#include <QPointer>

QCoro::Task<void> CatalogWait::until(std::shared_ptr<StoreTask> task, Cancellation::Token token)
{
    if (!task || task->isFinished() || token.isCancelled())
        co_return;
    std::unique_ptr<CatalogWait> waiter(new CatalogWait);
    QObject::connect(task.get(), &StoreTask::ended, waiter.get(), &CatalogWait::done);
    QPointer<CatalogWait> guard(waiter.get());
    // The token may be cancelled on another thread: hop to ours.
    Cancellation::Registration registration = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(
                guard.data(),
                [guard] {
                    // Checked again here: the wait may have ended, and the waiter with it, while
                    // this call was queued.
                    if (guard)
                        Q_EMIT guard->done();
                },
                Qt::QueuedConnection);
    });
    co_await qCoro(waiter.get(), &CatalogWait::done);
    registration.reset();
}
