#pragma once

#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Blocking work (files, the keychain, a child process) kept off the calling
// thread, awaited as a task.
namespace OffThread {

namespace detail {

template <typename Value> struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
};

template <> struct Outcome<void> {
    std::exception_ptr error;
};

} // namespace detail

// Runs `work` on a thread of `pool` (the background pool when none is given) and
// resumes the awaiting task on its own thread with `work`'s value, or with
// the very exception `work` threw. QtConcurrent alone would hand back a
// QUnhandledException for anything that is not a QException, so the
// exception is carried here instead. The value is moved out, never copied.
//
// Make the task in a statement of its own and await it by name: g++ 12
// destroys the temporaries of a co_await expression twice, and the work's
// captures are such temporaries.
template <typename Work> QCoro::Task<std::invoke_result_t<Work &>> run(Work work, QThreadPool *pool = nullptr)
{
    using Result = std::invoke_result_t<Work &>;
    // Shared with the worker: the awaiting task may be dropped while the work
    // still runs, and the work always runs to its end.
    const auto outcome = std::make_shared<detail::Outcome<Result>>();
    QThreadPool *threads = pool ? pool : &BackgroundPool::shared();
    QFuture<void> done = QtConcurrent::run(threads, [outcome, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>)
                work();
            else
                outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    co_await done;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome->value);
}

} // namespace OffThread
