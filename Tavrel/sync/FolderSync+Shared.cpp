/*
 * Builds the one shared sync engine on first use, wired to the standard preferences and the shared
 * usage journal, and routes a store attached through the service to that engine.
 */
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
        environment.readUsageFrom(UsageJournal::shared());
        auto *made = new FolderSync(std::move(environment));
        // The engine's environment needs the folder first, so the folder gets its parent only
        // here.
        folder->setParent(made);
        return made;
    }();
    return *engine;
}

void FolderSync::Environment::readUsageFrom(UsageJournal &journal)
{
    // The callbacks keep this bare pointer, so the journal must outlive every copy of them.
    UsageJournal *read = &journal;
    usageEvents = [read] { return read->events(); };
    mergeUsage = [read](const QList<QJsonObject> &received) { UsageRecords::merge(*read, received); };
    usageLoaded = [read] { return read->isLoaded(); };
    untilUsageLoaded = [read] { return read->untilLoaded(); };
    usageJournal = read;
    // No value while a write is under way; afterwards false if the journal holds an error, else
    // true.
    usageWritten = [read]() -> std::optional<bool> {
        if (read->isWriting())
            return std::nullopt;
        return !read->error().has_value();
    };
}

std::unique_ptr<SyncService> FolderSyncService::make()
{
    return std::make_unique<FolderSyncService>();
}

void FolderSyncService::attach(AssistantStore *store)
{
    FolderSync::shared().attach(store);
}
