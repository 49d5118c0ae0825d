#pragma once

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <type_traits>

// How a task ended, for assertions. QCoro::waitFor never returns when the
// task throws, so the failure is caught inside a task of our own.
struct Settled {
    bool succeeded = false;
    bool cancelled = false;
    QString error; // the BridgeError's sentence
    QString text;  // a QString result

    QString summary() const
    {
        if (succeeded)
            return text.isNull() ? QStringLiteral("ok") : QStringLiteral("ok:") + text;
        return cancelled ? QStringLiteral("cancelled") : error;
    }
};

template <typename T> Settled settle(QCoro::Task<T> task)
{
    auto caught = [](QCoro::Task<T> inner) -> QCoro::Task<Settled> {
        Settled result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
            } else if constexpr (std::is_same_v<T, QString>) {
                result.text = co_await std::move(inner);
            } else {
                co_await std::move(inner);
            }
            result.succeeded = true;
        } catch (const BridgeError &error) {
            result.error = error.message();
        } catch (const CancellationError &) {
            result.cancelled = true;
        } catch (const std::exception &error) {
            result.error = QStringLiteral("unexpected: ") + QString::fromUtf8(error.what());
        }
        co_return result;
    };
    return QCoro::waitFor(caught(std::move(task)));
}
