/*
 * Passes both service calls, with the store unchanged, to the TavrelOnboarding functions of the
 * same names.
 */
#include "Tavrel/services/widgets/TavrelOnboardingService.h"

#include "Tavrel/services/widgets/TavrelWelcomeView.h"

void TavrelOnboardingService::presentIfNeeded(AssistantStore *store)
{
    TavrelOnboarding::presentIfNeeded(store);
}

void TavrelOnboardingService::show(AssistantStore *store)
{
    TavrelOnboarding::show(store);
}
