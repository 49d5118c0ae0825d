// The conversation operations that scan the whole library on every call:
// the global search over 100,000 messages (target: under 200 ms) and the
// keyword memory over 5,000 conversations (target: under 100 ms), both with
// each conversation's folded text kept while the conversation is unchanged.

#include "Tavrel/conversations/KeywordMemory.h"
#include "Tavrel/conversations/TavrelSearchIndex.h"
#include "Tavrel/platform/AppLanguage.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

namespace {

// Some entries carry accents or a capital, so a plain query such as "ecole" matches "École" only
// if the search folds both case and accents. findBroad and memory query words from this list, so
// removing one changes what they measure.
const QStringList words{QStringLiteral("dossier"),    QStringLiteral("fichier"), QStringLiteral("réunion"),
                        QStringLiteral("projet"),     QStringLiteral("équipe"),  QStringLiteral("budget"),
                        QStringLiteral("calendrier"), QStringLiteral("voyage"),  QStringLiteral("recette"),
                        QStringLiteral("jardin"),     QStringLiteral("musique"), QStringLiteral("Paris"),
                        QStringLiteral("question"),   QStringLiteral("réponse"), QStringLiteral("exemple"),
                        QStringLiteral("École"),      QStringLiteral("vélo"),    QStringLiteral("fenêtre")};

// Draws words with replacement, so one sentence may repeat a word. bounded() excludes its upper
// limit, which keeps each index within 0 to 17 for the 18 words. A wordCount of 0 gives an empty
// string.
QString sentence(QRandomGenerator &random, int wordCount)
{
    QStringList picked;
    for (int i = 0; i < wordCount; ++i)
        picked.append(words.at(int(random.bounded(qsizetype(words.size())))));
    return picked.join(QLatin1Char(' '));
}

// 5,000 conversations of 20 messages of about 30 words: 100,000 messages.
const QList<Conversation> &library()
{
    // Built on the first call and shared by the benchmarks after that, which take it before their
    // timed loop or with the clock paused.
    static const QList<Conversation> conversations = [] {
        // The fixed seed gives the same text on each run, so timings can be compared between runs.
        QRandomGenerator random(42);
        QList<Conversation> list;
        for (int c = 0; c < 5000; ++c) {
            Conversation conversation;
            conversation.title = sentence(random, 4);
            conversation.updated = c;
            // Even messages are the user's and odd ones the assistant's, so the rare word added to
            // message 7 below lands in an assistant reply.
            for (int m = 0; m < 20; ++m)
                conversation.messages.append(
                    ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), sentence(random, 30)));
            list.append(std::move(conversation));
        }
        // One rare word, so a query has a few hits and scans everything.
        list[4321].messages[7].text += QStringLiteral(" Anticonstitutionnellement");
        return list;
    }();
    return conversations;
}

void findRare(benchmark::State &state)
{
    const QList<Conversation> &conversations = library();
    TavrelSearchIndex::find(QStringLiteral("zzzz"), conversations, {}); // folds once
    for (auto _ : state) {
        const auto hits = TavrelSearchIndex::find(QStringLiteral("anticonstitutionnellement"), conversations, {});
        benchmark::DoNotOptimize(hits);
        // The rare word was added to a single message, so any other count means the search is
        // wrong and its timing is reported as an error.
        if (hits.size() != 1)
            state.SkipWithError("expected one hit");
    }
}
BENCHMARK(findRare)->Unit(benchmark::kMillisecond);

// The opposite of findRare: with 30 draws from 18 words, about 82% of the messages contain
// "École", so the cost of handling many matches shows.
void findBroad(benchmark::State &state)
{
    const QList<Conversation> &conversations = library();
    TavrelSearchIndex::find(QStringLiteral("zzzz"), conversations, {});
    for (auto _ : state) {
        const auto hits = TavrelSearchIndex::find(QStringLiteral("ecole"), conversations, {});
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(findBroad)->Unit(benchmark::kMillisecond);

void findFirstTime(benchmark::State &state)
{
    // Every conversation changed since the last search: all text folded again.
    for (auto _ : state) {
        state.PauseTiming();
        QList<Conversation> changed = library();
        // Writing through this loop detaches the copy from the shared list, so library() keeps its
        // own ids. The text stays the same; only the ids are new.
        for (Conversation &conversation : changed)
            conversation.id = QUuid::createUuid();
        state.ResumeTiming();
        benchmark::DoNotOptimize(TavrelSearchIndex::find(QStringLiteral("anticonstitutionnellement"), changed, {}));
    }
}
// Fixes the count at two instead of letting the benchmark library choose it, as each pass also
// copies and renumbers 5,000 conversations off the clock.
BENCHMARK(findFirstTime)->Unit(benchmark::kMillisecond)->Iterations(2);

void memory(benchmark::State &state)
{
    const QList<Conversation> &conversations = library();
    KeywordMemory::build(QStringLiteral("zzzz"), conversations, std::nullopt,
                         std::nullopt); // folds once
    for (auto _ : state) {
        // "voyage", "Paris" and "équipe" occur throughout the library, so an empty result below is
        // an error.
        const auto extract = KeywordMemory::build(QStringLiteral("Comment préparer le voyage à Paris avec l’équipe ?"),
                                                  conversations, std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(extract);
        if (extract.sources.isEmpty())
            state.SkipWithError("expected excerpts");
    }
}
BENCHMARK(memory)->Unit(benchmark::kMillisecond);

void memoryRare(benchmark::State &state)
{
    const QList<Conversation> &conversations = library();
    KeywordMemory::build(QStringLiteral("zzzz"), conversations, std::nullopt,
                         std::nullopt); // folds once
    for (auto _ : state)
        benchmark::DoNotOptimize(KeywordMemory::build(QStringLiteral("Anticonstitutionnellement, pourquoi ?"),
                                                      conversations, std::nullopt, std::nullopt));
}
BENCHMARK(memoryRare)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Set before any benchmark runs, so the French questions are handled under a French preference
    // whatever the machine's own language.
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    // Takes the benchmark flags out of argv. The BENCHMARK lines above registered their functions
    // before main began.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
