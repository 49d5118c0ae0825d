/*
 * Lays out one simulated computer on disk, then opens the objects that work on it. The constructor
 * saves the preferences and the library file, then makes the journal and the store over the same
 * data folder. engineEnvironment() passes pointers to this object's members, so the object has to
 * outlive an engine made from it.
 */
#include "bench/support/SyncBenchComputer.h"

#include "bench/support/BenchHome.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"

#include <QDateTime>

#include <chrono>

// The raw pointer is set first because reachability is declared before network, which then takes
// ownership of the same object.
SyncBenchComputer::SyncBenchComputer(const QString &path, const Library &library, const QList<UsageEvent> &usage)
    : root(path), preferences(path + QStringLiteral("/preferences.json")),
      wakeLock(std::make_unique<RecordingSleepInhibitor>()), reachability(new SettableNetworkReachability),
      network(std::unique_ptr<NetworkReachability>(reachability))
{
    preferences.update(BenchHome::settledPreferences());
    AtomicFile::ensureFolder(data());
    AtomicFile::write(data() + QStringLiteral("/library.json"), library.encode());
    journal = std::make_unique<UsageJournal>(data() + QStringLiteral("/usage.json"));
    if (!usage.isEmpty())
        journal->merge(usage);
    AssistantStore::Environment environment;
    environment.storageFolder = data();
    environment.preferences = &preferences;
    environment.availability = &availability;
    environment.wakeLock = &wakeLock;
    environment.credentials = [](AIEngine) { return false; };
    store = std::make_unique<AssistantStore>(environment);
}

QString SyncBenchComputer::data() const
{
    return root + QStringLiteral("/data");
}

FolderSync::Environment SyncBenchComputer::engineEnvironment()
{
    FolderSync::Environment environment;
    environment.preferences = &preferences;
    environment.stateFile = data() + QStringLiteral("/sync-state.json");
    environment.folder = &folder;
    environment.network = &network;
    environment.readUsageFrom(*journal);
    environment.wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // Each call returns the same instant, so no time ever passes between two readings of this
    // clock.
    environment.continuousClock = [] { return ZefraSyncCadence::Instant(std::chrono::hours(1)); };
    return environment;
}
