#include "Tavrel/sync/ICloudSync.h"

#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/ICloudSyncService.h"

ICloudSync &ICloudSync::shared()
{
    static ICloudSync *engine = [] {
        auto *folder = new PreferenceSyncFolder(Preferences::standard());
        Environment environment;
        environment.folder = folder;
        // The usage journal is not part of this build yet: no usage events
        // take part until it is wired here.
        environment.usageEvents = [] { return QList<QJsonObject>(); };
        environment.mergeUsage = [](const QList<QJsonObject> &) {};
        auto *made = new ICloudSync(std::move(environment));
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
