#pragma once

#include "Tavrel/companion/CompanionActivity.h"
#include "Tavrel/companion/CompanionIntent.h"

#include <optional>

// The local routine's schedule, in seconds of monotonic uptime: what the
// companion does next and when.
struct CompanionRoutine {
    double nextAction = 5;
    std::optional<double> lastTravel;
    std::optional<CompanionIntent> pending;

    // The first action comes 5 seconds after `now`.
    explicit CompanionRoutine(double now);

    // Seconds of monotonic uptime, the routine's clock.
    static double uptime();

    void suggest(CompanionIntent intent) { pending = intent; }
    // The next action at `now` + `seconds`, earlier or later than it was.
    void deferActions(double now, double seconds = 6) { nextAction = now + seconds; }
    // The intent to perform now, or nothing.
    std::optional<CompanionIntent> take(double now, const CompanionActivity &activity, bool automatic, bool occupied,
                                        double variation);
};
