// Sending a question: everything send() does before any engine is asked
// (the checks, the memory extract over the library, the instructions, the
// automatic choice of engine, the two new messages and the library save),
// with a selected conversation of 1,000 messages in a library of 5,000
// conversations. Target: under 20 ms of interface-thread time. The library
// is written on a worker: each round waits for that write untimed, so that
// the time is the interface thread's alone. A memory that would read much of
// the library (not indexed yet) is read on a worker and the engine chosen
// once it is back: the rounds then count send() and every later turn of the
// event loop until the answer's engine is settled, not the wait.
// The question sent while the background fold runs over 200,000 messages:
// no turn of the interface thread over 50 ms.

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace {

const QStringList words{QStringLiteral("dossier"), QStringLiteral("fichier"),    QStringLiteral("réunion"),
                        QStringLiteral("projet"),  QStringLiteral("équipe"),     QStringLiteral("budget"),
                        QStringLiteral("voyage"),  QStringLiteral("recette"),    QStringLiteral("jardin"),
                        QStringLiteral("musique"), QStringLiteral("calendrier"), QStringLiteral("question")};

QString sentence(QRandomGenerator &random, int count)
{
    QStringList picked;
    for (int i = 0; i < count; ++i)
        picked.append(words.at(int(random.bounded(qsizetype(words.size())))));
    return picked.join(QLatin1Char(' '));
}

Conversation generated(QRandomGenerator &random, int messages)
{
    Conversation conversation;
    conversation.title = sentence(random, 3);
    for (int m = 0; m < messages; ++m)
        conversation.messages.append(
            ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), sentence(random, 18)));
    return conversation;
}

// Only the GPT engine is connected.
struct World : BenchHome {
    World() : BenchHome(withGpt()) {}

    static QJsonObject withGpt()
    {
        QJsonObject preferences = BenchHome::settledPreferences();
        preferences.insert(QStringLiteral("gptConnected"), true);
        return preferences;
    }

    AssistantStore::Environment environment()
    {
        return BenchHome::environment([](AIEngine engine) { return engine == AIEngine::gpt; });
    }
};

// A library of 5,000 conversations whose first, in Auto mode, holds 1,000
// messages (the others `each`); new identifiers at each call.
Conversation writeLibrary(World &world, int each = 6)
{
    QRandomGenerator random(2001);
    Library library;
    library.agents = QList<AgentConfig>{};
    Conversation selected = generated(random, 1000);
    selected.automaticEngine = true;
    library.conversations.append(selected);
    for (int c = 1; c < 5000; ++c)
        library.conversations.append(generated(random, each));
    world.writeLibrary(library);
    return selected;
}

const QString question = QStringLiteral("Quel budget pour le voyage de l’équipe en juin ?");

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's processor time: on this shared machine a turn's wall time
// also holds the time the thread waited for a core.
double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The interface thread's time for one question: send() itself, then each
// turn of the event loop until the answer's engine is settled (at once, or
// once the memory read on a worker is back). Between turns the thread sleeps
// untimed; idle turns (a few microseconds each) are counted too, so the sum
// is an upper bound.
struct SendTurns {
    double send = 0;
    double longestTurn = 0;
    double total = 0;
    double cpu = 0; // send() and the later turns, processor time
    double longestTurnCpu = 0;
    double wall = 0;       // until settled, waiting included
    double settleTurn = 0; // the turn that settled the engine (none: send() did)

    // Sums one round's times; the longest turns are kept, not summed.
    void add(const SendTurns &round)
    {
        send += round.send;
        total += round.total;
        wall += round.wall;
        cpu += round.cpu;
        settleTurn += round.settleTurn;
        longestTurn = std::max({longestTurn, round.longestTurn, round.send});
        longestTurnCpu = std::max(longestTurnCpu, round.longestTurnCpu);
    }
};

SendTurns sendAndSettle(AssistantStore &store, const QUuid &id)
{
    // Settled once the answer shows its engine; the answer's own work starts
    // in a later turn, which is not timed (it is stopped first).
    bool settled = false;
    const QMetaObject::Connection watch =
        QObject::connect(&store, &AssistantStore::conversationsChanged, &store, [&store, &id, &settled] {
            for (const Conversation &conversation : store.conversations()) {
                if (conversation.id == id && !conversation.messages.isEmpty() && conversation.messages.last().engine)
                    settled = true;
            }
        });
    SendTurns turns;
    store.setDraft(question);
    const Clock::time_point started = Clock::now();
    const double startedCpu = threadMilliseconds();
    store.send();
    turns.send = millisecondsSince(started);
    turns.cpu = threadMilliseconds() - startedCpu;
    turns.longestTurnCpu = turns.cpu;
    turns.total = turns.send;
    if (qEnvironmentVariableIsSet("SEND_TURNS_DEBUG") && turns.send > 5)
        qWarning("send %.1f ms (%.1f ms processor)", turns.send, turns.cpu);
    while (!settled) {
        QThread::usleep(500);
        const Clock::time_point turn = Clock::now();
        const double turnCpu = threadMilliseconds();
        QCoreApplication::processEvents();
        const double spent = millisecondsSince(turn);
        const double spentCpu = threadMilliseconds() - turnCpu;
        turns.cpu += spentCpu;
        turns.longestTurnCpu = std::max(turns.longestTurnCpu, spentCpu);
        turns.longestTurn = std::max(turns.longestTurn, spent);
        if (qEnvironmentVariableIsSet("SEND_TURNS_DEBUG") && spent > 5)
            qWarning("turn %.1f ms (%.1f ms processor), folding %d", spent, spentCpu, int(store.isFolding()));
        turns.total += spent;
        if (settled)
            turns.settleTurn = spent;
    }
    turns.wall = millisecondsSince(started);
    QObject::disconnect(watch);
    return turns;
}

// Ends the answer before any engine is asked and puts the conversation back; untimed.
void stopAndRestore(AssistantStore &store, const Conversation &selected)
{
    store.stop();
    while (store.runningIDs().contains(selected.id))
        QCoreApplication::processEvents();
    store.updateConversation(selected.id, [&selected](Conversation &c) { c.messages = selected.messages; });
    store.waitForSaves();
}

void report(benchmark::State &state, const SendTurns &sum, double targetMs)
{
    const double rounds = double(state.iterations());
    state.counters["sendMs"] = sum.send / rounds;
    state.counters["laterTurnsMs"] = (sum.total - sum.send) / rounds;
    state.counters["longestTurnMs"] = sum.longestTurn;
    state.counters["settledAfterMs"] = sum.wall / rounds;
    state.counters["cpuMs"] = sum.cpu / rounds;
    state.counters["settleTurnMs"] = sum.settleTurn / rounds;
    state.counters["longestTurnCpuMs"] = sum.longestTurnCpu;
    state.counters["targetMs"] = targetMs;
}

// Times the interface thread only (manual time: send() and the later turns).
void timeSendPreparation(benchmark::State &state, bool afterTheFold)
{
    World world;
    const Conversation selected = writeLibrary(world);
    AssistantStore store(world.environment());
    store.setComputerActions(false);
    store.select(selected.id);
    if (afterTheFold) {
        store.foldInBackground();
        while (store.isFolding())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
    }
    SendTurns rounds;
    for (auto _ : state) {
        const SendTurns turns = sendAndSettle(store, selected.id);
        state.SetIterationTime(turns.total / 1000.0);
        rounds.add(turns);
        stopAndRestore(store, selected);
    }
    report(state, rounds, 20);
}

void BM_SendPreparation(benchmark::State &state)
{
    timeSendPreparation(state, false);
}
BENCHMARK(BM_SendPreparation)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The same once the background fold that the main window starts has ended,
// as for any question asked after the first seconds of a session.
void BM_SendPreparationAfterTheFold(benchmark::State &state)
{
    timeSendPreparation(state, true);
}
BENCHMARK(BM_SendPreparationAfterTheFold)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The first question of a session, sent while the background fold runs over
// 5,000 conversations of 40 messages (200,000 messages, none folded yet: new
// conversations each round), at once or the argument's milliseconds after
// the fold starts (the fold's worker has made its own copy of the list by
// then; before, the question's change copies the list on the interface thread). Target: no turn of the interface thread
// over 50 ms (longestTurnMs, send() included); the time is send() and the later turns until the engine is settled, also
// under the 20 ms of a send.
void BM_SendDuringTheFold(benchmark::State &state)
{
    SendTurns rounds;
    for (auto _ : state) {
        World world;
        const Conversation selected = writeLibrary(world, 40);
        AssistantStore store(world.environment());
        store.setComputerActions(false);
        store.select(selected.id);
        store.foldInBackground();
        // The question typed once the window shows: at once, or a moment later.
        const auto typed = Clock::now() + std::chrono::milliseconds(state.range(0));
        while (Clock::now() < typed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const SendTurns turns = sendAndSettle(store, selected.id);
        state.SetIterationTime(turns.total / 1000.0);
        rounds.add(turns);
        stopAndRestore(store, selected);
        while (store.isFolding())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    report(state, rounds, 50);
}
BENCHMARK(BM_SendDuringTheFold)->Arg(0)->Arg(300)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The two largest parts of the above, measured alone: the library save
// (what the interface thread does: the snapshot handed to the worker) and the
// memory extract.
void BM_SendPreparationSave(benchmark::State &state)
{
    World world;
    const Conversation selected = writeLibrary(world);
    AssistantStore store(world.environment());
    store.select(selected.id);
    for (auto _ : state) {
        store.save();
        state.PauseTiming();
        store.waitForSaves();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SendPreparationSave)->Unit(benchmark::kMillisecond);

// The whole write that the worker does (encode, write, fsync), which the
// interface thread used to wait for.
void BM_SendPreparationSaveWritten(benchmark::State &state)
{
    World world;
    const Conversation selected = writeLibrary(world);
    AssistantStore store(world.environment());
    store.select(selected.id);
    for (auto _ : state) {
        store.save();
        store.waitForSaves();
    }
}
BENCHMARK(BM_SendPreparationSaveWritten)->Unit(benchmark::kMillisecond);

void BM_SendPreparationMemory(benchmark::State &state)
{
    World world;
    const Conversation selected = writeLibrary(world);
    AssistantStore store(world.environment());
    store.select(selected.id);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.memory(question));
}
BENCHMARK(BM_SendPreparationMemory)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // No engine is reached: the answer is stopped once its engine is
    // settled, and a request it may start first goes to a closed port.
    qputenv("TAVREL_GPT_BASE_URL", "http://127.0.0.1:9");
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:9");
    QCoreApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
