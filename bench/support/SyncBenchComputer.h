#pragma once

#include "Tavrel/library/Library.h"
#include "Tavrel/platform/NetworkReachability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/usage/UsageJournal.h"

#include <memory>

// One computer of a sync benchmark: a data folder under `path` holding
// `library` and a usage journal of `usage`, its own preferences (first-launch
// steps done), a store over that folder, a sync folder not chosen yet and a
// network that is down until reported up.
struct SyncBenchComputer {
    SyncBenchComputer(const QString &path, const Library &library, const QList<UsageEvent> &usage = {});

    QString data() const;

    // What a sync engine over this computer needs: its state file, sync
    // folder and network, the journal (read as the application's engine
    // reads its own), a wall clock, and a
    // monotonic clock an hour in so that no cadence waits.
    FolderSync::Environment engineEnvironment();

    QString root;
    Preferences preferences;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock;
    SettableNetworkReachability *reachability; // owned by `network`
    ZefraNetwork network;
    TemporarySyncFolder folder;
    std::unique_ptr<UsageJournal> journal;
    std::unique_ptr<AssistantStore> store;
};
