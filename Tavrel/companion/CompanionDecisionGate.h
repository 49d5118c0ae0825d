#pragma once

#include "Tavrel/companion/CompanionActivity.h"

#include <QList>

// Whether the companion may ask the local model for a suggestion now: the
// first request 45 s after the gate was made, starts 180 s apart, at most 8
// in any hour, one at a time. Times are wall-clock seconds given by the
// caller; the gate reads no clock.
struct CompanionDecisionGate {
    static constexpr double interval = 180.0;
    static constexpr int hourlyLimit = 8;

    QList<double> attempts;
    bool inFlight = false;
    double nextAttempt = 0;

    explicit CompanionDecisionGate(double now);

    bool begin(double now, const CompanionActivity &activity, bool localModelAvailable);
    void finish() { inFlight = false; }
    // The first time begin() could pass, as far as time alone decides: the
    // spacing and the hourly count (infinite while a request runs).
    double nextOpening() const;
    // No request before `now` + 180 s, and none counted as running.
    void suspend(double now);
};
