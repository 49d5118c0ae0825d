#pragma once

#include "Tavrel/computer/InterfaceContext.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"

#include <QEventLoop>
#include <QString>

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

// The sentence an action failed with; "<cancelled>" or "<other>" otherwise.
inline QString messageOf(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const BridgeError &bridge) {
        return bridge.message();
    } catch (const CancellationError &) {
        return QStringLiteral("<cancelled>");
    } catch (...) {
        return QStringLiteral("<other>");
    }
    return {};
}

// What the executor lends an action when the user approves everything.
inline InterfaceContext approvingContext(const QString &provider = QStringLiteral("GPT"))
{
    InterfaceContext result;
    result.provider = provider;
    result.approve = [](ComputerAction, QString, QString, std::optional<RememberedPermission>) -> QCoro::Task<bool> {
        co_return true;
    };
    return result;
}

} // namespace InterfaceTestRun
