#pragma once

#include "Tavrel/host/CompanionService.h"
#include "Tavrel/host/OnboardingService.h"
#include "Tavrel/host/PrivacyLockService.h"
#include "Tavrel/host/QuickAccessService.h"
#include "Tavrel/host/SchedulerService.h"
#include "Tavrel/host/SyncService.h"
#include "Tavrel/host/UpdatesService.h"

#include <functional>
#include <memory>

// The process-wide services the application wires to its store and stops at
// termination, each behind the interface the application uses. Every slot
// starts with the interface's base, which does nothing; a service's own
// implementation is installed by assigning its slot before the application
// starts. Tests assign recording doubles. Main thread only.
struct AppServices {
    static AppServices &shared();

    std::unique_ptr<CompanionService> companion = std::make_unique<CompanionService>();
    std::unique_ptr<QuickAccessService> quickAccess = std::make_unique<QuickAccessService>();
    std::unique_ptr<UpdatesService> updates = std::make_unique<UpdatesService>();
    std::unique_ptr<OnboardingService> onboarding = std::make_unique<OnboardingService>();
    std::unique_ptr<SyncService> sync = std::make_unique<SyncService>();
    std::unique_ptr<SchedulerService> scheduler = std::make_unique<SchedulerService>();
    std::unique_ptr<PrivacyLockService> privacy = std::make_unique<PrivacyLockService>();
    // Drops every wake-lock owner; by default those of TavrelWakeLock::shared().
    std::function<void()> stopWakeLocks;

    // Puts every slot back to its base (tests).
    void reset();

private:
    AppServices();
};
