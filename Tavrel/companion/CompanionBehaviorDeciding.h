#pragma once

#include "Tavrel/companion/CompanionBehaviorContext.h"
#include "Tavrel/companion/CompanionSuggestion.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>

// Whatever produces the companion's suggestions.
class CompanionBehaviorDeciding {
public:
    virtual ~CompanionBehaviorDeciding() = default;
    // Whether suggestions can be produced now; never waits.
    virtual bool available() const = 0;
    // Throws on any failure; CancellationError once `token` is cancelled.
    virtual QCoro::Task<CompanionSuggestion> decide(CompanionBehaviorContext context, Cancellation::Token token) = 0;
};
