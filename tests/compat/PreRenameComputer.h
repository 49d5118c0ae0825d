#pragma once

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/NetworkReachability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QTest>

#include <memory>

// This computer as the application lays it out: the standard preferences,
// the library and every other store in the standard data folder, the sync
// state file there, and the usage journal's own file. Only the sync folder
// is a temporary one, chosen before the engine starts, as a restart finds it.
struct PreRenameComputer {
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    SettableNetworkReachability *reachability = new SettableNetworkReachability;
    ZefraNetwork network{std::unique_ptr<NetworkReachability>(reachability)};
    TemporarySyncFolder folder;
    std::unique_ptr<UsageJournal> journal;
    std::unique_ptr<AssistantStore> store;
    std::unique_ptr<FolderSync> sync;

    static QString stateFile() { return DataPaths::dataFolder() + QStringLiteral("/sync-state.json"); }
    static QString journalFile() { return DataPaths::dataFolder() + QStringLiteral("/usage.json"); }

    void makeStore()
    {
        AssistantStore::Environment environment;
        environment.storageFolder = DataPaths::dataFolder();
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        store = std::make_unique<AssistantStore>(environment);
    }

    // The engine over the sync folder `shared`, online, its journal read,
    // bound to the store; false when the journal is not read in time.
    bool makeSync(const QString &shared)
    {
        folder.choose(shared);
        reachability->report(true);
        QCoreApplication::processEvents(); // the folder change arrives queued
        journal = std::make_unique<UsageJournal>(journalFile());
        if (!QTest::qWaitFor([this] { return journal->isLoaded(); }, 20000))
            return false;
        FolderSync::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.stateFile = stateFile();
        environment.folder = &folder;
        environment.network = &network;
        environment.usageEvents = [this] { return journal->events(); };
        environment.usageLoaded = [this] { return journal->isLoaded(); };
        environment.untilUsageLoaded = [this] { return journal->untilLoaded(); };
        environment.usageJournal = journal.get();
        environment.mergeUsage = [this](const QList<QJsonObject> &events) { UsageRecords::merge(*journal, events); };
        sync = std::make_unique<FolderSync>(std::move(environment));
        Async::waitFor(sync->whenReady()); // the state file is read on a worker
        sync->attach(store.get());
        Async::waitFor(sync->whenReady()); // the first capture is taken on a worker
        return true;
    }

    // One pass, once the network is known to be up; false when it is not.
    bool pass()
    {
        if (!QTest::qWaitFor([this] { return network.online(); }, 20000))
            return false;
        // The engine starts passes of its own once attached, and learns of
        // the network through a queued signal: a request made while a pass
        // runs, or before the engine knows it is online, returns at once
        // without a status. Ask again until one pass has ended with one.
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (!QTest::qWaitFor([this] { return !sync->busy(); }, 20000))
                return false;
            Async::waitFor(sync->synchronize());
            if (!QTest::qWaitFor([this] { return !sync->busy(); }, 20000))
                return false;
            if (sync->status())
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    // The engine first, then what it reads.
    ~PreRenameComputer()
    {
        sync.reset();
        if (store)
            store->waitForSaves();
        store.reset();
        if (journal)
            journal->flush();
    }

    FolderSync &engine() { return *sync; }
};
