/*
 * Runs a body as a detached coroutine; run holds the task itself, so it lives until the end even
 * when the handle is dropped.
 */
#include "Tavrel/library/StoreTask.h"

#include "Tavrel/platform/Async.h"

#include <QCoroSignal>

std::shared_ptr<StoreTask> StoreTask::start(Body body)
{
    std::shared_ptr<StoreTask> task(new StoreTask);
    Async::detach(run(task, std::move(body)));
    return task;
}

QCoro::Task<void> StoreTask::run(std::shared_ptr<StoreTask> self, Body body)
{
    try {
        co_await body(self->m_cancellation.token());
    } catch (...) {
        // The body's own top reports failures; here only the ending counts.
    }
    // Set before the signal, so a later waitForEnd returns without waiting for it.
    self->m_finished = true;
    Q_EMIT self->ended();
}

QCoro::Task<void> StoreTask::waitForEnd(std::shared_ptr<StoreTask> task)
{
    if (!task || task->m_finished)
        co_return;
    co_await qCoro(task.get(), &StoreTask::ended);
}
