#pragma once

#include "Tavrel/computer/ApprovalPrompter.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/TempXdg.h"

#include <QList>
#include <QTest>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

// Starts a task and keeps what it ends with, so a test can act while it runs.
template <typename T> struct Running {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T> std::shared_ptr<Running<T>> start(QCoro::Task<T> task)
{
    auto running = std::make_shared<Running<T>>();
    [](QCoro::Task<T> inner, std::shared_ptr<Running<T>> into) -> QCoro::Task<void> {
        try {
            into->value = co_await std::move(inner);
        } catch (...) {
            into->error = std::current_exception();
        }
        into->done = true;
    }(std::move(task), running);
    return running;
}

inline std::shared_ptr<Running<bool>> startVoid(QCoro::Task<void> task)
{
    return start([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

// Long enough for a command under the sanitizers on a loaded machine; a run
// that never ends still fails well within the test's own limit.
constexpr int taskDeadlineMs = 300000;

// Runs a task to its end on the event loop; rethrows its error.
template <typename T> T finish(QCoro::Task<T> task)
{
    auto running = start(std::move(task));
    if (!QTest::qWaitFor([&] { return running->done; }, taskDeadlineMs))
        throw std::runtime_error("task did not finish");
    if (running->error)
        std::rethrow_exception(running->error);
    return *running->value;
}

inline void finishVoid(QCoro::Task<void> task)
{
    auto running = startVoid(std::move(task));
    if (!QTest::qWaitFor([&] { return running->done; }, taskDeadlineMs))
        throw std::runtime_error("task did not finish");
    if (running->error)
        std::rethrow_exception(running->error);
}

// The approval dialog's double: answers from a preset list and records
// every request it was shown.
class PresetPrompter : public ApprovalPrompter {
public:
    PresetPrompter() { ApprovalPrompter::install(this); }
    ~PresetPrompter() override { ApprovalPrompter::install(nullptr); }

    QList<ApprovalRequest> shown;
    QList<std::optional<ApprovalResponse>> answers; // taken in order; empty: cancel
    std::function<void()> whileOpen;                // runs while the "dialog" is open

    QCoro::Task<std::optional<ApprovalResponse>> ask(ApprovalRequest request, Cancellation::Token) override
    {
        shown.append(request);
        if (whileOpen)
            whileOpen();
        if (answers.isEmpty())
            co_return ApprovalResponse{};
        co_return answers.takeFirst();
    }

    static ApprovalResponse once() { return {ApprovalResponse::Button::approveOnce, false}; }
    static ApprovalResponse cancel() { return {ApprovalResponse::Button::cancel, false}; }
    static ApprovalResponse similar(bool permanent = false)
    {
        return {ApprovalResponse::Button::approveSimilar, permanent};
    }
};

// Fresh data folder, preferences (French interface) and shared stores for one test.
class ComputerSandbox {
public:
    ComputerSandbox()
    {
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        RememberedPermissions::resetShared();
        TavrelActionHistory::resetShared();
        ComputerPermissions::resetShared();
        TavrelPrivacy::shared().setLocked(false);
    }
    ~ComputerSandbox()
    {
        RememberedPermissions::resetShared();
        TavrelActionHistory::resetShared();
        ComputerPermissions::resetShared();
        TavrelPrivacy::shared().setLocked(false);
    }
    TempXdg xdg;
};
