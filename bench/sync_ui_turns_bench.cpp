// The interface thread's turns with the sync engine attached as the
// application attaches it (every data-changed notice captures, the journal
// read on its worker). Target: no turn over 16 ms of the thread's processor
// time. Counters: "longest_turn_cpu_ms", the most processor time the thread
// spent between two ticks of a 1 ms timer, and "longest_turn_ms", the
// longest gap between those ticks less the tick (a loaded machine stretches
// it), and "longest_turn_handling_cpu_ms", the most processor time it spent
// in one turn delivering events (the turn's work, without the time a virtual
// machine's host held its processor).
//  - BM_ImportWithEngine/N: N conversations join a library of 1,000 and are
//    saved as an import saves them (which posts data-changed), until the
//    engine holds their records.
//  - BM_CaptureAfterAnswer: one usage event appended to a year of usage
//    (70,000 events) and 1,000 conversations, until the engine holds it.
//  - BM_PassWithYearOfUsage: a pass over 10,000 conversations and a year of
//    usage after 100 conversations changed, and 10 answers were given, on
//    the other computer. Also "longest_turn_run_ms", the longest time the
//    thread was seen running between two ticks (RunSamples): on a virtual
//    machine whose host takes its processors away, the processor time
//    counts that time too. With it, the event of the most processor time:
//    "longest_event_handling_cpu_ms", the time it was seen running
//    ("longest_event_run_ms") and the samples that saw it
//    ("longest_event_run_samples"): far less running than processor time
//    is a stall of the host inside the event, not its work.
//  - BM_PassReceivingTheWholeLibrary: the first pass of a computer whose
//    library and year of usage are the other's, which receives all 80,000
//    records and holds them back until its library and journal are written
//    (the same counters). Also "received_records", the records it holds
//    from the other after the pass, fewest over the iterations: under
//    80,000, the run was not the whole-library case.

#include "bench/support/BenchConversations.h"
#include "bench/support/BenchMain.h"
#include "bench/support/InterfaceTurns.h"
#include "bench/support/SyncBenchComputer.h"
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace {

// The engine as FolderSync::shared() wires it: the journal's load awaited.
struct EngineComputer : SyncBenchComputer {
    using SyncBenchComputer::SyncBenchComputer;

    std::unique_ptr<FolderSync> engine;

    void makeEngine()
    {
        engine = std::make_unique<FolderSync>(engineEnvironment());
        engine->attach(store.get());
        Async::waitFor(engine->whenReady());
        Async::waitFor(journal->untilLoaded());
    }

    // The records are in key order: a search costs nothing next to a turn.
    bool holds(const QString &key) const
    {
        const QList<SyncRecord> &records = engine->records();
        const qsizetype colon = key.indexOf(QLatin1Char(':'));
        const SyncRecord probe(key.left(colon), key.mid(colon + 1), 0, QString());
        const auto at = std::lower_bound(records.cbegin(), records.cend(), probe, SyncRecord::keyLess);
        return at != records.cend() && !SyncRecord::keyLess(probe, *at);
    }

    // Until the engine holds `key`, and has no capture left to make.
    Turns turnsUntilHeld(const QString &key)
    {
        return longestTurns([&] { return !holds(key) || engine->capturing(); });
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
};

void report(benchmark::State &state, const Turns &longest)
{
    state.counters["longest_turn_cpu_ms"] = longest.cpuMs;
    state.counters["longest_turn_ms"] = longest.wallMs;
    if (longest.runMs >= 0)
        state.counters["longest_turn_run_ms"] = longest.runMs;
    state.counters["longest_turn_handling_cpu_ms"] = longest.handlingMs;
    // Not the budget's reading: whether that work was a stall.
    if (longest.event.runMs >= 0) {
        state.counters["longest_event_handling_cpu_ms"] = longest.event.handlingMs;
        state.counters["longest_event_run_ms"] = longest.event.runMs;
        state.counters["longest_event_run_samples"] = double(longest.event.runSamples);
    }
}

void BM_ImportWithEngine(benchmark::State &state)
{
    const int imported = int(state.range(0));
    Turns longest;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir root;
        EngineComputer computer(root.path(), BenchConversations::library(1'000, 8));
        computer.makeEngine();
        QList<Conversation> conversations = computer.store->conversations();
        QString lastKey;
        for (int n = 0; n < imported; ++n) {
            Conversation conversation = BenchConversations::numbered(10'000 + n + round * imported, 6);
            conversation.id = QUuid::createUuid();
            lastKey = QStringLiteral("conversation:") + RecordJson::uuidText(conversation.id);
            conversations.append(std::move(conversation));
        }
        ++round;
        state.ResumeTiming();
        computer.store->setConversations(std::move(conversations));
        computer.store->save(true);
        const Turns turns = computer.turnsUntilHeld(lastKey);
        state.PauseTiming();
        longest = longestOf(longest, turns);
        computer.engine->flushStateFile();
        computer.engine.reset();
        state.ResumeTiming();
    }
    report(state, longest);
}
BENCHMARK(BM_ImportWithEngine)->Arg(10'000)->Arg(60'000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CaptureAfterAnswer(benchmark::State &state)
{
    QTemporaryDir root;
    EngineComputer computer(root.path(), BenchConversations::library(1'000, 8), UsageBenchYear::events());
    computer.journal->flush();
    computer.makeEngine();
    // The first capture with the journal's events in, as after the start.
    const UsageEvent first(QStringLiteral("gpt"), QStringLiteral("model"), 1, 2, std::nullopt, 1.5, true,
                           QUuid::createUuid(), RecordDate::now());
    computer.journal->append(first);
    computer.turnsUntilHeld(QStringLiteral("usage:") + RecordJson::uuidText(first.id));
    Turns longest;
    for (auto _ : state) {
        // Dated now, as an answer is: an older date would have each write
        // restore the journal's date order.
        const UsageEvent event(QStringLiteral("gpt"), QStringLiteral("model"), 10, 20, std::nullopt, 1.5, true,
                               QUuid::createUuid(), RecordDate::now());
        // Appended in a turn of its own, so that a capture it makes at once
        // is measured too.
        QTimer::singleShot(0, computer.journal.get(), [&] { computer.journal->append(event); });
        longest =
            longestOf(longest, computer.turnsUntilHeld(QStringLiteral("usage:") + RecordJson::uuidText(event.id)));
    }
    report(state, longest);
    state.counters["records"] = double(computer.engine->records().size());
}
BENCHMARK(BM_CaptureAfterAnswer)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PassWithYearOfUsage(benchmark::State &state)
{
    QTemporaryDir root;
    const QString shared = root.path() + QStringLiteral("/shared");
    QDir().mkpath(shared);
    const Library both = BenchConversations::library(10'000, 20);
    const QList<UsageEvent> usage = UsageBenchYear::events();
    EngineComputer a(root.path() + QStringLiteral("/a"), both, usage);
    EngineComputer b(root.path() + QStringLiteral("/b"), both, usage);
    a.makeEngine();
    b.makeEngine();
    a.connect(shared);
    b.connect(shared);
    a.pass();
    b.pass();
    a.pass();
    Turns longest;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < 100; ++n) {
            const QUuid id = b.store->conversations().at((round * 100 + n * 97) % 10'000).id;
            b.store->updateConversation(id, [&](Conversation &c) {
                c.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Question %1").arg(round)));
            });
        }
        // Answers on the other computer: the pass merges their usage.
        for (int n = 0; n < 10; ++n) {
            b.journal->append(UsageEvent(QStringLiteral("claude"), QStringLiteral("model"), 10, 20, std::nullopt, 1.5,
                                         true, QUuid::createUuid(), RecordDate::now()));
        }
        b.store->save();
        b.pass();
        ++round;
        state.ResumeTiming();
        bool done = false;
        auto passing = [&]() -> QCoro::Task<void> {
            co_await a.engine->synchronize(true);
            done = true;
        };
        Async::detach(passing());
        longest = longestOf(longest, longestTurns([&] { return !done; }, nullptr, true));
    }
    report(state, longest);
    state.counters["records"] = double(a.engine->records().size());
}
BENCHMARK(BM_PassWithYearOfUsage)->Unit(benchmark::kMillisecond)->Iterations(3);

// A computer whose library and usage are the other's (the other's clocks
// are later) passes for the first time after the other published: it
// receives every record and holds them back from its state file until its
// library and journal are written. Measured until those writes, and the
// state file's that follows their release, have ended.
void BM_PassReceivingTheWholeLibrary(benchmark::State &state)
{
    const Library both = BenchConversations::library(10'000, 20);
    const QList<UsageEvent> usage = UsageBenchYear::events();
    Turns longest;
    qsizetype fewestReceived = -1;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir root;
        const QString shared = root.path() + QStringLiteral("/shared");
        QDir().mkpath(shared);
        auto a = std::make_unique<EngineComputer>(root.path() + QStringLiteral("/a"), both, usage);
        auto b = std::make_unique<EngineComputer>(root.path() + QStringLiteral("/b"), both, usage);
        a->makeEngine();
        b->makeEngine();
        a->connect(shared);
        b->connect(shared);
        a->pass();
        b->pass();
        state.ResumeTiming();
        bool done = false;
        auto passing = [&]() -> QCoro::Task<void> {
            co_await a->engine->synchronize(true);
            done = true;
        };
        Async::detach(passing());
        longest = longestOf(
            longest, longestTurns([&] { return !done || a->journal->isWriting() || !a->engine->stateFileSettled(); },
                                  nullptr, true));
        state.PauseTiming();
        const QString other = b->engine->peer();
        const QList<SyncRecord> &held = a->engine->records();
        const qsizetype received =
            std::count_if(held.cbegin(), held.cend(), [&](const SyncRecord &record) { return record.peer == other; });
        fewestReceived = fewestReceived < 0 ? received : std::min(fewestReceived, received);
        a->engine->flushStateFile();
        b->engine->flushStateFile();
        a->engine.reset();
        b->engine.reset();
        a.reset();
        b.reset();
        state.ResumeTiming();
    }
    report(state, longest);
    state.counters["received_records"] = double(fewestReceived);
}
BENCHMARK(BM_PassReceivingTheWholeLibrary)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    HandlingApplication<QCoreApplication> application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
