/*
 * Keeps an answer open in the store until its token is cancelled, then ends it there. The wait
 * suspends on a gate's signal, which the cancel callback emits through the event loop.
 */
#include "tests/support/RunningAnswer.h"

#include "tests/support/CancelGate.h"

#include <QCoroSignal>
#include <QPointer>

namespace RunningAnswer {

QCoro::Task<void> untilCancelled(Cancellation::Token token)
{
    CancelGate gate;
    QPointer<CancelGate> guard(&gate);
    auto registration = token.onCancel([guard] {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard] {
                if (guard)
                    Q_EMIT guard->opened();
            },
            Qt::QueuedConnection);
    });
    // A token cancelled beforehand skips the wait. One cancelled just after this check still wakes
    // it, since the queued emission runs only once the event loop turns.
    if (!token.isCancelled())
        co_await qCoro(&gate, &CancelGate::opened);
    token.throwIfCancelled();
}

std::shared_ptr<StoreTask> startAnswer(AssistantStore &store, const QUuid &id, bool computerRun, bool *sawCancel)
{
    store.beginAnswer(id, computerRun);
    QPointer<AssistantStore> guard(&store);
    auto task = StoreTask::start([guard, id, sawCancel](Cancellation::Token token) -> QCoro::Task<void> {
        try {
            co_await untilCancelled(token);
        } catch (const CancellationError &) {
            *sawCancel = true;
        }
        // The store may have been destroyed during the wait.
        if (guard)
            guard->endAnswer(id);
    });
    store.attachGeneration(id, task);
    return task;
}

} // namespace RunningAnswer
