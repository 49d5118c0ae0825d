#pragma once

class AssistantStore;

// The welcome window. This base never shows it: the onboarding's own
// implementation replaces it in AppServices.
class OnboardingService {
public:
    virtual ~OnboardingService() = default;
    // Opens the welcome window while onboarding has not been completed.
    virtual void presentIfNeeded(AssistantStore *store) { (void)store; }
    // Opens the welcome window whatever the onboarding's state
    // ("Revoir la prise en main…").
    virtual void show(AssistantStore *store) { (void)store; }
};
