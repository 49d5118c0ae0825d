#pragma once

#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>

// Runs a task to its end in a nested event loop and keeps its result or
// its exception, so that a test can assert on either.
template <typename T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

namespace InterfaceTestRun {

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, TaskOutcome<T> *outcome, bool *done, QEventLoop *loop)
{
    try {
        outcome->value = co_await std::move(task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

template <typename T> TaskOutcome<T> run(QCoro::Task<T> task)
{
    TaskOutcome<T> outcome;
    QEventLoop loop;
    bool done = false;
    auto runner = capture(std::move(task), &outcome, &done, &loop);
    if (!done)
        loop.exec();
    return outcome;
}

} // namespace InterfaceTestRun
