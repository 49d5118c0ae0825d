#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/FolderSyncService.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/usage/UsageJournal.h"

FolderSync &FolderSync::shared()
{
    static FolderSync *engine = [] {
        auto *folder = new PreferenceSyncFolder(Preferences::standard());
        Environment environment;
        environment.folder = folder;
        environment.usageEvents = [] { return UsageJournal::shared().events(); };
        environment.mergeUsage = [](const QList<QJsonObject> &received) {
            UsageRecords::merge(UsageJournal::shared(), received);
        };
        environment.usageLoaded = [] { return UsageJournal::shared().isLoaded(); };
        environment.untilUsageLoaded = [] { return UsageJournal::shared().untilLoaded(); };
        environment.usageJournal = &UsageJournal::shared();
        environment.usageWritten = []() -> std::optional<bool> {
            const UsageJournal &journal = UsageJournal::shared();
            if (journal.isWriting())
                return std::nullopt;
            return !journal.error().has_value();
        };
        auto *made = new FolderSync(std::move(environment));
        folder->setParent(made);
        return made;
    }();
    return *engine;
}

std::unique_ptr<SyncService> FolderSyncService::make()
{
    return std::make_unique<FolderSyncService>();
}

void FolderSyncService::attach(AssistantStore *store)
{
    FolderSync::shared().attach(store);
}
