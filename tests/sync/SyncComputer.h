#pragma once

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/NetworkReachability.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QUuid>

#include <QList>
#include <QTest>
#include "tests/support/TestWaits.h"

#include <memory>

// One computer's sync engine for tests: its own preferences and state file,
// a settable network, a sync folder set by the test, a scripted wall clock
// and continuous clock, and the usage events its journal holds: a list of
// JSON events, or a real journal file once useJournal() was called.
struct SyncComputer {
    SettableNetworkReachability *reachability = new SettableNetworkReachability;
    ZefraNetwork network{std::unique_ptr<NetworkReachability>(reachability)};
    TemporarySyncFolder folder;
    // The journal's events in their JSON form.
    QList<QJsonObject> usage;
    qint64 wall = 1'750'000'000'000; // milliseconds since 1970
    ZefraSyncCadence::Instant continuous{std::chrono::hours(1)};
    std::unique_ptr<UsageJournal> journal; // outlives the engine that reads it
    std::unique_ptr<FolderSync> engine;
    // Replaces `network` when set before make().
    ZefraNetwork *otherNetwork = nullptr;
    // Replaces the reading of the sync folder when set before make().
    FolderSync::Environment::Fetch fetch;

    static QJsonObject usageEvent(int n, const QString &engine = QStringLiteral("gpt"))
    {
        return QJsonObject{
            {QStringLiteral("id"), RecordJson::uuidText(QUuid::fromString(
                                       QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))))},
            {QStringLiteral("date"), 100.0 + n},
            {QStringLiteral("engine"), engine},
            {QStringLiteral("model"), QStringLiteral("m")},
            {QStringLiteral("input"), 10},
            {QStringLiteral("output"), 20},
            {QStringLiteral("seconds"), 1.5},
            {QStringLiteral("successful"), true}};
    }

    explicit SyncComputer(Preferences &preferences, const QString &stateFile) { make(preferences, stateFile); }

    void make(Preferences &preferences, const QString &stateFile)
    {
        engine.reset();
        FolderSync::Environment environment;
        environment.preferences = &preferences;
        environment.stateFile = stateFile;
        environment.folder = &folder;
        environment.network = otherNetwork ? otherNetwork : &network;
        if (journal) {
            environment.readUsageFrom(*journal);
        } else {
            environment.usageEvents = [this] {
                QList<UsageEvent> events;
                for (const QJsonObject &event : usage)
                    events.append(UsageEvent::fromJson(event));
                return events;
            };
            environment.mergeUsage = [this](const QList<QJsonObject> &events) {
                for (const QJsonObject &event : events) {
                    const auto same = [&](const QJsonObject &held) {
                        return held.value(QStringLiteral("id")) == event.value(QStringLiteral("id"));
                    };
                    if (std::none_of(usage.cbegin(), usage.cend(), same))
                        usage.append(event);
                }
            };
        }
        environment.wallClock = [this] { return wall; };
        environment.continuousClock = [this] { return continuous; };
        environment.fetch = fetch;
        engine = std::make_unique<FolderSync>(std::move(environment));
        // The state file is read on a worker.
        Async::waitFor(engine->whenReady());
    }

    // Binds the engine to `store` and waits for its first capture, taken on
    // a worker.
    void attach(AssistantStore *store)
    {
        engine->attach(store);
        Async::waitFor(engine->whenReady());
    }

    // Waits until no capture runs or waits on the engine's worker.
    // A capture of thousands of events under the sanitizers on a loaded
    // machine has taken 25 s: the suite's wait, not a limit of its own.
    void settle() { QVERIFY(QTest::qWaitFor([&] { return !engine->capturing(); }, TAVREL_TEST_WAIT_MS)); }

    // Makes the engine again over a real journal kept in `journalFile`,
    // once its file is read unless `whileReading`.
    void useJournal(const QString &journalFile, Preferences &preferences, const QString &stateFile,
                    bool whileReading = false)
    {
        engine.reset();
        journal = std::make_unique<UsageJournal>(journalFile);
        if (!whileReading)
            waitLoaded(*journal);
        make(preferences, stateFile);
    }

    static void waitLoaded(UsageJournal &journal)
    {
        QVERIFY(QTest::qWaitFor([&] { return journal.isLoaded(); }, TAVREL_TEST_WAIT_MS));
    }
};
