#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>

// The project's asynchronous style: QCoro tasks awaited with co_await, each
// long operation taking a Cancellation::Token.
namespace Async {

// Waits `duration` on the current thread's event loop; ends early with
// CancellationError when the token is cancelled.
QCoro::Task<void> delay(std::chrono::milliseconds duration, Cancellation::Token token = {});

// Starts a task whose result nobody awaits. Exceptions never escape into the
// event loop: they go to `onError` (or are dropped when none is given).
template <typename T> void detach(QCoro::Task<T> task, std::function<void(std::exception_ptr)> onError = {})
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

// Runs a nested event loop until `task` ends and returns its result or
// rethrows its exception. QCoro::waitFor() of this QCoro release never
// returns when the task throws after suspending: use this one instead.
template <typename T> T waitFor(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    [](QCoro::Task<T> inner, QEventLoop &loop, bool &finished, std::exception_ptr &failure,
       decltype(result) &result) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                result = true;
            } else {
                result = co_await std::move(inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
        loop.quit();
    }(std::move(task), loop, finished, failure, result);
    if (!finished)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace Async
