/*
 * Limits automatic requests by spacing, hourly count and a single running slot; a successful
 * begin() takes the slot, and finish() or suspend() must free it.
 */
#include "Tavrel/companion/CompanionDecisionGate.h"

#include <algorithm>
#include <limits>

CompanionDecisionGate::CompanionDecisionGate(double now) : nextAttempt(now + 45) {}

bool CompanionDecisionGate::begin(double now, const CompanionActivity &activity, bool localModelAvailable)
{
    // Refused calls prune too; an attempt exactly 3600 s old no longer counts, which matches
    // nextOpening().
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

double CompanionDecisionGate::nextOpening() const
{
    if (inFlight)
        return std::numeric_limits<double>::infinity();
    double opening = nextAttempt;
    // Started in order: a full hour opens when its oldest request leaves it.
    if (attempts.size() >= hourlyLimit)
        opening = std::max(opening, attempts.at(attempts.size() - hourlyLimit) + 3600);
    return opening;
}

void CompanionDecisionGate::suspend(double now)
{
    inFlight = false;
    // The later time wins: suspending at 10 s moves a first opening of 45 s to 190 s. Past
    // attempts still count towards the hour.
    nextAttempt = std::max(nextAttempt, now + interval);
}
