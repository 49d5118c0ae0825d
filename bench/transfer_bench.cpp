// Importing a 2,000-conversation export (20 messages each) into a library of
// 5,000 conversations, with the main window's conversation list model
// connected to the store. Target: under 1 s, the library written once.

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// The text depends on the seed alone, so message 3 reads the same in each conversation, in the
// library and in the export alike.
QString text(int seed)
{
    return QStringLiteral("Message %1 : une phrase ordinaire de quelques mots pour remplir la conversation.").arg(seed);
}

struct World : BenchHome {
    World() : BenchHome(BenchHome::settledPreferences()) {}

    // Hides the base class's overload of the same name, hence the qualified call at the end. Roles
    // alternate from the user: 20 messages make 10 questions and 10 answers.
    void writeLibrary(int conversations, int messages)
    {
        Library library;
        for (int c = 0; c < conversations; ++c) {
            Conversation conversation;
            conversation.title = QStringLiteral("Conversation %1").arg(c);
            for (int m = 0; m < messages; ++m)
                conversation.messages.append(
                    ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text(m)));
            library.conversations.append(std::move(conversation));
        }
        BenchHome::writeLibrary(library);
    }
};

// Ids run from export-0 upwards, one per chat, so the set of chosen ids built from them keeps one
// entry for each chat.
ExportArchive archive(int conversations, int messages)
{
    ExportArchive result;
    for (int c = 0; c < conversations; ++c) {
        ExportArchive::Chat chat;
        chat.id = QStringLiteral("export-%1").arg(c);
        chat.title = QStringLiteral("Importée %1").arg(c);
        for (int m = 0; m < messages; ++m)
            chat.messages.append({m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text(m)});
        result.conversations.append(std::move(chat));
    }
    result.source = QStringLiteral("ChatGPT");
    return result;
}

void BM_ImportArchive2000Into5000(benchmark::State &state)
{
    World world;
    const ExportArchive imported = archive(2000, 20);
    QSet<QString> chosen;
    for (const ExportArchive::Chat &chat : imported.conversations)
        chosen.insert(chat.id);
    for (auto _ : state) {
        state.PauseTiming();
        // Written anew each round, before the store is made over it: otherwise the second import
        // would not start from 5,000 conversations.
        world.writeLibrary(5000, 20);
        auto store = std::make_unique<AssistantStore>(world.environment());
        ConversationListModel model(*store);
        state.ResumeTiming();
        store->importArchive(imported, chosen, false);
        // Asked for while the clock runs, so that whatever the model does to answer counts as part
        // of the import.
        benchmark::DoNotOptimize(model.rowCount());
        state.PauseTiming();
        // 5,000 already there plus 2,000 chosen: an import that dropped or merged chats fails here
        // instead of passing for a fast one.
        if (store->conversations().size() != 7000)
            state.SkipWithError("expected 7,000 conversations");
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportArchive2000Into5000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin while the application object is constructed, so this must come
    // first; with offscreen, no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
