#pragma once

#include "Tavrel/computer/ComputerAction.h"
#include "Tavrel/computer/RememberedPermission.h"
#include "Tavrel/platform/Cancellation.h"

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

// What the executor lends to one interface action: the engine's name, its
// approval gate, the privacy lock and the run's cancellation.
struct InterfaceContext {
    // The executor's approval gate (no preview for these actions); false
    // means refused.
    using Approve = std::function<QCoro::Task<bool>(ComputerAction action, QString title, QString details,
                                                    std::optional<RememberedPermission> similarRule)>;

    QString provider;
    Approve approve;
    // Whether the privacy lock is on; none means never.
    std::function<bool()> privacyLocked;
    Cancellation::Token cancellation;
    // The current date in seconds since 2001; RecordDate::now when none.
    std::function<double()> now;
    // How long an activated application gets to come to the front.
    std::chrono::milliseconds settleDelay{150};

    double currentDate() const;
    bool locked() const { return privacyLocked && privacyLocked(); }
    // Lets an activated application come to the front; throws
    // CancellationError when the run is cancelled meanwhile or the privacy
    // lock came on.
    QCoro::Task<void> settle() const;
};
