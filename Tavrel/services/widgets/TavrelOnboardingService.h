#pragma once

#include "Tavrel/host/OnboardingService.h"

// The welcome window as the application's services reach it.
class TavrelOnboardingService : public OnboardingService {
public:
    void presentIfNeeded(AssistantStore *store) override;
    void show(AssistantStore *store) override;
};
