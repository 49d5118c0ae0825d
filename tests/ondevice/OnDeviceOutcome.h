#pragma once

#include "Tavrel/platform/OnDeviceModel.h"

#include <QCoroTask>

#include <optional>

// How an on-device task ended: its value, or the failure it raised.
template <typename T> struct OnDeviceOutcome {
    std::optional<T> value;
    std::optional<OnDeviceModelError::Kind> kind;
    QString message;
    bool cancelled = false;

    bool failed() const { return kind.has_value(); }
};

// QCoro::waitFor never returns when the task throws, so the failure is
// caught inside a task of our own.
template <typename T> OnDeviceOutcome<T> outcomeOf(QCoro::Task<T> task)
{
    auto caught = [](QCoro::Task<T> inner) -> QCoro::Task<OnDeviceOutcome<T>> {
        OnDeviceOutcome<T> outcome;
        try {
            outcome.value = co_await std::move(inner);
        } catch (const OnDeviceModelError &error) {
            outcome.kind = error.kind();
            outcome.message = error.message();
        } catch (const CancellationError &) {
            outcome.cancelled = true;
        }
        co_return outcome;
    };
    return QCoro::waitFor(caught(std::move(task)));
}
