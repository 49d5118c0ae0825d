#include "Tavrel/companion/CompanionDecisionGate.h"

#include <algorithm>

CompanionDecisionGate::CompanionDecisionGate(double now) : nextAttempt(now + 45) {}

bool CompanionDecisionGate::begin(double now, const CompanionActivity &activity, bool localModelAvailable)
{
    attempts.removeIf([now](double started) { return now - started >= 3600; });
    if (!activity.permitsAutomaticDecision() || !localModelAvailable || inFlight)
        return false;
    if (now < nextAttempt || attempts.size() >= hourlyLimit)
        return false;
    attempts.append(now);
    nextAttempt = now + interval;
    inFlight = true;
    return true;
}

void CompanionDecisionGate::suspend(double now)
{
    inFlight = false;
    nextAttempt = std::max(nextAttempt, now + interval);
}
