// The store's start and its conversation list. Construction may cost at most
// 1.5 times the decoding of the library alone; the list filtered by a search
// over 5,000 conversations and 200,000 messages must stay under 50 ms once
// each conversation's text has been folded, and the first search and the
// first keyword memory of a session under 50 ms of interface-thread time
// with the fold made in the background.

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/conversations/KeywordMemory.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

const QStringList words{QStringLiteral("dossier"),    QStringLiteral("fichier"), QStringLiteral("réunion"),
                        QStringLiteral("projet"),     QStringLiteral("équipe"),  QStringLiteral("budget"),
                        QStringLiteral("calendrier"), QStringLiteral("voyage"),  QStringLiteral("recette"),
                        QStringLiteral("jardin"),     QStringLiteral("musique"), QStringLiteral("Paris"),
                        QStringLiteral("question"),   QStringLiteral("réponse"), QStringLiteral("exemple")};

QString sentence(QRandomGenerator &random, int wordCount)
{
    QStringList picked;
    for (int i = 0; i < wordCount; ++i)
        picked.append(words.at(int(random.bounded(qsizetype(words.size())))));
    return picked.join(QLatin1Char(' '));
}

Library generate(int conversations, int messagesEach)
{
    QRandomGenerator random(2001);
    Library library;
    library.agents = QList<AgentConfig>{};
    for (int c = 0; c < conversations; ++c) {
        Conversation conversation;
        conversation.title = QStringLiteral("Conversation %1 ").arg(c) + sentence(random, 3);
        conversation.updated = 700000000.0 + random.bounded(10000000);
        for (int m = 0; m < messagesEach; ++m) {
            ChatMessage message(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), sentence(random, 14));
            if (m % 2)
                message.engine = QStringLiteral("claude");
            conversation.messages.append(message);
        }
        library.conversations.append(conversation);
    }
    return library;
}

struct World : BenchHome {
    World() : BenchHome(BenchHome::settledPreferences()) {}
};

World &world()
{
    static World instance;
    return instance;
}

void BM_LibraryDecode10k(benchmark::State &state)
{
    const QByteArray bytes = generate(10000, 6).encode();
    for (auto _ : state) {
        Library library = Library::decode(bytes);
        benchmark::DoNotOptimize(library);
    }
    state.counters["MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_LibraryDecode10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StoreConstruction10k(benchmark::State &state)
{
    world().writeLibrary(generate(10000, 6));
    for (auto _ : state) {
        AssistantStore store(world().environment());
        benchmark::DoNotOptimize(store.conversations().size());
    }
}
BENCHMARK(BM_StoreConstruction10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 5,000 conversations of 40 messages: 200,000 messages.
std::unique_ptr<AssistantStore> searchStore()
{
    world().writeLibrary(generate(5000, 40));
    return std::make_unique<AssistantStore>(world().environment());
}

void BM_VisibleConversationsSearchWarm(benchmark::State &state)
{
    auto store = searchStore();
    store->setSearch(QStringLiteral("RÉUNION BUDGET"));
    benchmark::DoNotOptimize(store->visibleConversations()); // folds once
    qsizetype listed = 0;
    for (auto _ : state) {
        const QList<Conversation> visible = store->visibleConversations();
        listed = visible.size();
        benchmark::DoNotOptimize(visible);
    }
    state.counters["listed"] = double(listed);
}
BENCHMARK(BM_VisibleConversationsSearchWarm)->Unit(benchmark::kMillisecond);

void BM_VisibleConversationsSearchAfterOneChange(benchmark::State &state)
{
    auto store = searchStore();
    store->setSearch(QStringLiteral("jardin musique"));
    benchmark::DoNotOptimize(store->visibleConversations());
    const QUuid id = store->conversations().first().id;
    for (auto _ : state) {
        store->updateConversation(id, [](Conversation &c) { c.messages.last().text += QStringLiteral(" jardin"); });
        benchmark::DoNotOptimize(store->visibleConversations());
    }
}
BENCHMARK(BM_VisibleConversationsSearchAfterOneChange)->Unit(benchmark::kMillisecond);

void BM_VisibleConversationsSearchCold(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = searchStore(); // nothing folded yet
        store->setSearch(QStringLiteral("voyage"));
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->visibleConversations());
    }
}
BENCHMARK(BM_VisibleConversationsSearchCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// Waits for the background fold; the longest time the interface thread spent
// in one turn of the event loop (the fold's end is merged in one).
double waitForFold(AssistantStore &store)
{
    double longest = 0;
    while (store.isFolding()) {
        const auto started = std::chrono::steady_clock::now();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
        // Waiting for an event is not work; only a turn that ran something counts.
        if (!store.isFolding())
            longest = std::max(longest, spent.count());
    }
    return longest;
}

// The first search of a session, typed while the background fold runs: the
// interface thread folds a bounded slice; the rest comes with the fold's end.
void BM_FirstSearchDuringTheFold(benchmark::State &state)
{
    double merge = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = searchStore();
        store->foldInBackground();
        store->setSearch(QStringLiteral("voyage"));
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->visibleConversations());
        state.PauseTiming();
        merge = std::max(merge, waitForFold(*store));
        state.ResumeTiming();
    }
    state.counters["mergeTurnMs"] = merge;
}
BENCHMARK(BM_FirstSearchDuringTheFold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The background fold itself, started after the window shows: 200,000
// messages folded for the search and indexed for the keyword memory, in the
// processor time of every thread.
void BM_BackgroundFold(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = searchStore();
        state.ResumeTiming();
        store->foldInBackground();
        waitForFold(*store);
    }
}
BENCHMARK(BM_BackgroundFold)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

// The first question's keyword memory, after the background fold: 200,000
// messages, cold before the fold (new conversations each time).
void BM_FirstMemoryAfterTheFold(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = searchStore();
        store->foldInBackground();
        waitForFold(*store);
        state.ResumeTiming();
        const KeywordMemory::Extract extract = KeywordMemory::build(
            QStringLiteral("Comment préparer la réunion budget ?"), store->conversations(), std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(extract);
    }
}
BENCHMARK(BM_FirstMemoryAfterTheFold)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same question with nothing folded ahead: the cost the interface thread
// paid before the background fold.
void BM_FirstMemoryCold(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto store = searchStore();
        state.ResumeTiming();
        const KeywordMemory::Extract extract = KeywordMemory::build(
            QStringLiteral("Comment préparer la réunion budget ?"), store->conversations(), std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(extract);
    }
}
BENCHMARK(BM_FirstMemoryCold)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
