/*
 * Builds the one sync engine of the process on first use, joining a preference-backed folder and
 * the usage journal to it, and forwards the application's sync slot to that engine.
 */
#include "Tavrel/sync/ICloudSync.h"

#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/ICloudSyncService.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/usage/UsageJournal.h"

ICloudSync &ICloudSync::shared()
{
    // The static pointer is set once, even with concurrent first calls. The engine is never
    // deleted here, so the returned reference outlives static destruction.
    static ICloudSync *engine = [] {
        auto *folder = new PreferenceSyncFolder(Preferences::standard());
        Environment environment;
        environment.folder = folder;
        environment.usageEvents = [] { return UsageJournal::shared().events(); };
        environment.mergeUsage = [](const QList<QJsonObject> &received) {
            UsageRecords::merge(UsageJournal::shared(), received);
        };
        environment.usageLoaded = [] { return UsageJournal::shared().isLoaded(); };
        environment.untilUsageLoaded = [] { return UsageJournal::shared().untilLoaded(); };
        auto *made = new ICloudSync(std::move(environment));
        // Made before the engine because its environment needs the pointer; the parent set below
        // ties its lifetime to the engine's.
        folder->setParent(made);
        return made;
    }();
    return *engine;
}

std::unique_ptr<SyncService> ICloudSyncService::make()
{
    return std::make_unique<ICloudSyncService>();
}

void ICloudSyncService::attach(AssistantStore *store)
{
    ICloudSync::shared().attach(store);
}
