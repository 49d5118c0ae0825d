/*
 * Creates the process-wide set of services on first use and can put its slots back to their base
 * implementations.
 */
#include "Tavrel/host/AppServices.h"

#include "Tavrel/services/TavrelWakeLock.h"

namespace {

void stopSharedWakeLock()
{
    TavrelWakeLock::shared().stopAll();
}

} // namespace

AppServices::AppServices() : stopWakeLocks(stopSharedWakeLock) {}

AppServices &AppServices::shared()
{
    // Never deleted, so the services held at exit are not destroyed during static teardown, in an
    // uncertain order.
    static AppServices *services = new AppServices;
    return *services;
}

void AppServices::reset()
{
    companion = std::make_unique<CompanionService>();
    quickAccess = std::make_unique<QuickAccessService>();
    updates = std::make_unique<UpdatesService>();
    onboarding = std::make_unique<OnboardingService>();
    sync = std::make_unique<SyncService>();
    scheduler = std::make_unique<SchedulerService>();
    privacy = std::make_unique<PrivacyLockService>();
    stopWakeLocks = stopSharedWakeLock;
}
