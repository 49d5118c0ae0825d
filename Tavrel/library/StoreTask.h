#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

// One cancellable piece of background work of the store (an answer, the
// quota refresh, the schedule loop): the handle the store keeps so it can
// cancel the work and wait until it has ended.
class StoreTask : public QObject {
    Q_OBJECT
public:
    using Body = std::function<QCoro::Task<void>(Cancellation::Token)>;

    // Starts `body` at once (it runs until its first suspension before this
    // returns). Whatever the body throws ends the task; the body reports its
    // own failures before that.
    static std::shared_ptr<StoreTask> start(Body body);

    void cancel() { m_cancellation.cancel(); }
    bool isCancelled() const { return m_cancellation.isCancelled(); }
    bool isFinished() const { return m_finished; }

    // Resumes once the task has ended, at once when it already has. Never throws.
    static QCoro::Task<void> waitForEnd(std::shared_ptr<StoreTask> task);

Q_SIGNALS:
    void ended();

private:
    StoreTask() = default;
    static QCoro::Task<void> run(std::shared_ptr<StoreTask> self, Body body);

    Cancellation m_cancellation;
    bool m_finished = false;
};
