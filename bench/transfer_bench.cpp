// Importing a 2,000-conversation export (20 messages each) into a library of
// 5,000 conversations, with the main window's conversation list model
// connected to the store. Target: under 1 s, the library written once.

#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QString text(int seed)
{
    return QStringLiteral("Message %1 : une phrase ordinaire de quelques mots pour remplir la conversation.").arg(seed);
}

struct World {
    QTemporaryDir root;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};

    World()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
        Preferences::resetStandard();
        Preferences::standard().update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                                   {QStringLiteral("interfaceVersion"), 4},
                                                   {QStringLiteral("appleGuardrailsVersion"), 1}});
    }

    QString folder() const { return root.path() + QStringLiteral("/data/Zefra"); }

    AssistantStore::Environment environment()
    {
        AssistantStore::Environment environment;
        environment.storageFolder = folder();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        return environment;
    }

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
        AtomicFile::ensureFolder(folder());
        AtomicFile::write(folder() + QStringLiteral("/library.json"), library.encode());
    }
};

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
        world.writeLibrary(5000, 20);
        auto store = std::make_unique<AssistantStore>(world.environment());
        ConversationListModel model(*store);
        state.ResumeTiming();
        store->importArchive(imported, chosen, false);
        benchmark::DoNotOptimize(model.rowCount());
        state.PauseTiming();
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
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
