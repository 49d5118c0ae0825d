#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>

// The project's asynchronous style: QCoro tasks awaited with co_await, each
// long operation taking a Cancellation::Token.
namespace Async {

// Waits `duration` on the current thread's event loop; ends early with
// CancellationError when the token is cancelled.
QCoro::Task<void> delay(std::chrono::milliseconds duration, Cancellation::Token token = {});

// Starts a task whose result nobody awaits. Exceptions never escape into the
// event loop: they go to `onError` (or are dropped when none is given).
template<typename T>
void detach(QCoro::Task<T> task, std::function<void(std::exception_ptr)> onError = {})
{
    [](QCoro::Task<T> inner, std::function<void(std::exception_ptr)> handler) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            if (handler)
                handler(std::current_exception());
        }
    }(std::move(task), std::move(onError));
}

} // namespace Async
