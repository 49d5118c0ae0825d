#pragma once

#include <QObject>

#include <coroutine>
#include <memory>

namespace Async {

// Resumes on the next emission of `signal` (one without arguments), in a
// later turn of the event loop. qCoro()'s signal awaiter of this QCoro release
// is called again, after it is gone, when the signal came twice in one turn.
template <typename Object, typename Signal> auto nextEmission(Object *object, Signal signal)
{
    struct Awaiter {
        Object *object;
        Signal signal;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            // The slot owns everything it reads: a second queued call finds
            // the wait over and touches nothing of the coroutine.
            auto connection = std::make_shared<QMetaObject::Connection>();
            auto fired = std::make_shared<bool>(false);
            *connection = QObject::connect(
                object, signal, object,
                [connection, fired, handle] {
                    if (*fired)
                        return;
                    *fired = true;
                    QObject::disconnect(*connection);
                    handle.resume();
                },
                Qt::QueuedConnection);
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{object, signal};
}

} // namespace Async
