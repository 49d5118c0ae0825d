/*
 * Decides when the companion acts and what it does: each granted intent sets the time of the next,
 * and a long spell without travel forces a walk. The caller passes in the clock and the random
 * variation, so a decision depends only on the arguments and the stored schedule.
 */
#include "Tavrel/companion/CompanionRoutine.h"

#include <algorithm>
#include <cmath>
#include <ctime>

CompanionRoutine::CompanionRoutine(double now) : nextAction(now + 5) {}

double CompanionRoutine::uptime()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::optional<CompanionIntent> CompanionRoutine::take(double now, const CompanionActivity &activity, bool automatic,
                                                      bool occupied, double variation)
{
    // Each refused call moves the next action to 6 seconds ahead, so nothing fires the moment
    // automatic mode returns.
    if (!automatic || !activity.permitsAutomaticDecision()) {
        nextAction = now + 6;
        return std::nullopt;
    }
    // The schedule stays as it is while occupied, so an overdue action comes at the first free
    // call.
    if (occupied || now < nextAction)
        return std::nullopt;
    // NaN would pass through the clamp, hence the fixed 0.5, which gives a delay of 10 + 14 * 0.5
    // = 17 seconds.
    const double v = std::isfinite(variation) ? std::clamp(variation, 0.0, 0.999) : 0.5;
    nextAction = now + 10 + 14 * v;
    CompanionIntent intent;
    // The first action is a walk, as nothing has travelled yet. This test comes before the
    // suggestion, which is cleared below even when the walk wins.
    if (!lastTravel || now - *lastTravel >= 45)
        intent = CompanionIntent::walk;
    else if (pending)
        intent = *pending;
    else if (v < 0.55)
        intent = CompanionIntent::walk;
    else if (v < 0.70)
        intent = CompanionIntent::rest;
    else if (v < 0.80)
        intent = CompanionIntent::wave;
    else if (v < 0.90)
        intent = CompanionIntent::hop;
    else if (v < 0.97)
        intent = CompanionIntent::climb;
    else
        intent = CompanionIntent::sleep;
    pending.reset();
    if (intent == CompanionIntent::walk || intent == CompanionIntent::climb)
        lastTravel = now;
    return intent;
}
