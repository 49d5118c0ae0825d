// Sending a question: everything send() does before any engine is asked
// (the checks, the memory extract over the library, the instructions, the
// automatic choice of engine, the two new messages and the library save),
// with a selected conversation of 1,000 messages in a library of 5,000
// conversations. Target: under 20 ms of interface-thread time. The library
// is written on a worker: each round waits for that write untimed, so that
// the time is the interface thread's alone.

#include "Tavrel/library/AppLanguage.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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
                                                   {QStringLiteral("appleGuardrailsVersion"), 1},
                                                   {QStringLiteral("gptConnected"), true}});
    }

    QString folder() const { return root.path() + QStringLiteral("/data/Zefra"); }

    AssistantStore::Environment environment()
    {
        AssistantStore::Environment environment;
        environment.storageFolder = folder();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine engine) { return engine == AIEngine::gpt; };
        return environment;
    }
};

// A library of 5,000 conversations whose first, in Auto mode, holds 1,000 messages.
Conversation writeLibrary(World &world)
{
    QRandomGenerator random(2001);
    Library library;
    library.agents = QList<AgentConfig>{};
    Conversation selected = generated(random, 1000);
    selected.automaticEngine = true;
    library.conversations.append(selected);
    for (int c = 1; c < 5000; ++c)
        library.conversations.append(generated(random, 6));
    AtomicFile::ensureFolder(world.folder());
    AtomicFile::write(world.folder() + QStringLiteral("/library.json"), library.encode());
    return selected;
}

const QString question = QStringLiteral("Quel budget pour le voyage de l’équipe en juin ?");

// Times send() alone; the stop and the restored conversation are untimed.
void timeSendPreparation(benchmark::State &state, bool afterTheFold)
{
    World world;
    const Conversation selected = writeLibrary(world);
    AssistantStore store(world.environment());
    store.setMacActions(false);
    store.select(selected.id);
    if (afterTheFold) {
        store.foldInBackground();
        while (store.isFolding())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
    }
    for (auto _ : state) {
        store.setDraft(question);
        store.send();
        state.PauseTiming();
        // Stopped before its first step: no engine is asked.
        store.stop();
        while (store.runningIDs().contains(selected.id))
            QCoreApplication::processEvents();
        store.updateConversation(selected.id, [&selected](Conversation &c) { c.messages = selected.messages; });
        store.waitForSaves();
        state.ResumeTiming();
    }
}

void BM_SendPreparation(benchmark::State &state)
{
    timeSendPreparation(state, false);
}
BENCHMARK(BM_SendPreparation)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same once the background fold that the main window starts has ended,
// as for any question asked after the first seconds of a session.
void BM_SendPreparationAfterTheFold(benchmark::State &state)
{
    timeSendPreparation(state, true);
}
BENCHMARK(BM_SendPreparationAfterTheFold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    QCoreApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
