// A synchronisation pass over 10,000 conversations of 20 messages and 20,000
// usage events in which 100 conversations changed on the other computer.
// Target: interface-thread time under 1 s. The time reported is the whole
// pass (the worker-thread reading of the sync folder and writing of this
// computer's file included). Counters, per pass: "ui_ms", the sum of the
// interface-thread steps' wall times, each step as "<step>_ms", and
// "ui_cpu_ms", the interface thread's CPU time over the whole pass.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/NetworkReachability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/sync/ICloudSync.h"
#include "Tavrel/sync/UsageRecords.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

namespace {

Conversation conversation(int n, int messages)
{
    Conversation c;
    c.title = QStringLiteral("Conversation %1 sur un sujet assez long").arg(n);
    c.updated = 1000.0 + n;
    for (int m = 0; m < messages; ++m) {
        ChatMessage message(
            m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
            QStringLiteral("Message %1 de la conversation %2, avec un peu de texte pour peser comme une "
                           "vraie réponse, des phrases, des chiffres 12345 et des accents éèà.")
                .arg(m)
                .arg(n));
        message.createdAt = 1000.0 + n + m;
        c.messages.append(message);
    }
    return c;
}

// One computer: a data folder with its library, preferences and usage
// journal, a store, and a sync engine over `shared` once connected.
struct BenchComputer {
    QString root;
    Preferences preferences;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    SettableNetworkReachability *reachability = new SettableNetworkReachability;
    ZefraNetwork network{std::unique_ptr<NetworkReachability>(reachability)};
    TemporarySyncFolder folder;
    std::unique_ptr<UsageJournal> journal;
    std::unique_ptr<AssistantStore> store;
    std::unique_ptr<ICloudSync> engine;

    BenchComputer(const QString &path, const Library &library, const QList<UsageEvent> &usage)
        : root(path), preferences(path + QStringLiteral("/preferences.json"))
    {
        preferences.update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                       {QStringLiteral("interfaceVersion"), 4},
                                       {QStringLiteral("appleGuardrailsVersion"), 1}});
        AtomicFile::ensureFolder(data());
        AtomicFile::write(data() + QStringLiteral("/library.json"), library.encode());
        journal = std::make_unique<UsageJournal>(data() + QStringLiteral("/usage.json"));
        journal->merge(usage);
        AssistantStore::Environment environment;
        environment.storageFolder = data();
        environment.preferences = &preferences;
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        store = std::make_unique<AssistantStore>(environment);
    }

    QString data() const { return root + QStringLiteral("/data"); }

    void makeEngine()
    {
        ICloudSync::Environment environment;
        environment.preferences = &preferences;
        environment.stateFile = data() + QStringLiteral("/sync-state.json");
        environment.folder = &folder;
        environment.network = &network;
        environment.usageEvents = [this] { return journal->events(); };
        environment.mergeUsage = [this](const QList<QJsonObject> &received) {
            UsageRecords::merge(*journal, received);
        };
        environment.wallClock = [] { return QDateTime::currentMSecsSinceEpoch(); };
        environment.continuousClock = [] { return ZefraSyncCadence::Instant(std::chrono::hours(1)); };
        engine = std::make_unique<ICloudSync>(std::move(environment));
        engine->attach(store.get());
    }

    void connect(const QString &shared)
    {
        folder.choose(shared);
        QCoreApplication::processEvents();
        reachability->report(true);
        QCoreApplication::processEvents();
        engine->setEnabled(true);
        while (!engine->folder())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    void pass() { Async::waitFor(engine->synchronize(true)); }

    void touch(int index, int round)
    {
        const QUuid id = store->conversations().at(index).id;
        store->updateConversation(id, [&](Conversation &c) {
            c.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Question %1").arg(round)));
        });
    }
};

Library library(int count, int messages)
{
    Library result;
    result.agents = QList<AgentConfig>{};
    for (int n = 0; n < count; ++n)
        result.conversations.append(conversation(n, messages));
    return result;
}

QList<UsageEvent> usageEvents(int count)
{
    QList<UsageEvent> events;
    events.reserve(count);
    for (int n = 0; n < count; ++n)
        events.append(UsageEvent(n % 2 ? QStringLiteral("claude") : QStringLiteral("gpt"), QStringLiteral("model"),
                                 100 + n, 200 + n, std::nullopt, 1.5, true, QUuid::createUuid(), 1000.0 + n));
    return events;
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void BM_PassAfterRemoteChanges(benchmark::State &state)
{
    QTemporaryDir root;
    const QString shared = root.path() + QStringLiteral("/shared");
    QDir().mkpath(shared);
    const Library both = library(10'000, 20);
    const QList<UsageEvent> usage = usageEvents(20'000);
    BenchComputer a(root.path() + QStringLiteral("/a"), both, usage);
    BenchComputer b(root.path() + QStringLiteral("/b"), both, usage);
    a.makeEngine();
    b.makeEngine();
    a.connect(shared);
    b.connect(shared);
    a.pass();
    b.pass();
    a.pass();
    std::map<std::string, double> steps; // milliseconds, summed over the timed passes
    bool timing = false;
    a.engine->setStepObserverForTesting([&](const char *step, qint64 nanoseconds) {
        if (timing)
            steps[step] += double(nanoseconds) / 1e6;
    });
    double cpu = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < 100; ++n)
            b.touch((round * 100 + n * 97) % 10'000, round);
        b.store->save();
        b.pass();
        ++round;
        timing = true;
        const double cpuBefore = threadCpuMs();
        state.ResumeTiming();
        a.pass();
        state.PauseTiming();
        cpu += threadCpuMs() - cpuBefore;
        timing = false;
        state.ResumeTiming();
    }
    double total = 0;
    for (const auto &[step, ms] : steps) {
        state.counters[step + "_ms"] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
        total += ms;
    }
    state.counters["ui_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    state.counters["ui_cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["records"] = double(a.engine->records().size());
}
BENCHMARK(BM_PassAfterRemoteChanges)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
