// The conversation pane under load: opening a conversation of 1,000
// messages, an answer streaming into it at 50 updates a second, and a
// message shown beneath it.
// Run with QT_QPA_PLATFORM=offscreen.
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "tests/store/StoreFixture.h"

#include <QAction>
#include <QApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

Conversation conversationOf(int count)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            messages.append(ChatMessage(QStringLiteral("user"),
                                        QStringLiteral("Question %1 : que faut-il retenir de ce chapitre ?").arg(i)));
        } else {
            ChatMessage answer(QStringLiteral("assistant"),
                               QStringLiteral("Réponse %1. Voici les points essentiels, avec un exemple concret "
                                              "et une remarque sur les cas limites.\n")
                                   .arg(i)
                                   .repeated(4));
            answer.engine = QStringLiteral("gpt");
            answer.model = QStringLiteral("chat-latest");
            messages.append(answer);
        }
    }
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Longue"), messages);
    conversation.engine = QStringLiteral("gpt");
    return conversation;
}

// The main window's content with the pane on a store of two conversations:
// a short one and one of 1,000 messages (plus an empty answer to stream into).
struct World {
    StoreFixture files;
    std::unique_ptr<AssistantStore> store;
    QAction newConversation;
    std::unique_ptr<MainView> view;
    Conversation small = StoreFixture::conversation(QStringLiteral("Courte"));
    Conversation large = conversationOf(1000);
    QUuid streaming;

    World()
    {
        files.markMigrated();
        ChatMessage answer(QStringLiteral("assistant"), QString());
        answer.engine = QStringLiteral("gpt");
        streaming = answer.id;
        large.messages.append(answer);
        files.writeLibrary({small, large});
        ConversationPaneParts::install();
        store = files.makeStore();
        view = std::make_unique<MainView>(*store, &newConversation);
        view->resize(1300, 860);
        view->show();
        settle();
    }
    ~World()
    {
        view.reset();
        store.reset();
        MainViewParts::shared().reset();
    }
    static void settle()
    {
        for (int round = 0; round < 3; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
};

void openThousandMessages(benchmark::State &state)
{
    World world;
    for (auto _ : state) {
        state.PauseTiming();
        world.store->select(world.small.id);
        World::settle();
        state.ResumeTiming();
        // Selecting it, laying it out and drawing what is on screen.
        world.store->select(world.large.id);
        World::settle();
    }
}
BENCHMARK(openThousandMessages)->Unit(benchmark::kMillisecond)->Iterations(20);

void streamedUpdate(benchmark::State &state)
{
    World world;
    world.store->select(world.large.id);
    World::settle();
    QString text;
    int step = 0;
    for (auto _ : state) {
        // One snapshot of the answer so far, as the local model streams it,
        // then the window's drawing of it.
        text += QStringLiteral("mot%1 ").arg(step++);
        if (step % 40 == 0)
            text += QLatin1Char('\n');
        world.store->updateAnswer(world.large.id, world.streaming, text);
        World::settle();
    }
}
BENCHMARK(streamedUpdate)->Unit(benchmark::kMillisecond)->Iterations(500);

void messageShown(benchmark::State &state)
{
    World world;
    world.store->select(world.large.id);
    const auto drawn = [] {
        while (PaneCanvas::drawing())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        World::settle();
    };
    // The canvas drawn at the pane's two sizes, with and without the banner.
    for (bool shown : {true, false}) {
        world.store->setInfoMessage(shown ? std::optional<QString>(QStringLiteral("Prêt.")) : std::nullopt);
        World::settle();
        drawn();
    }
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        world.store->setInfoMessage(std::nullopt);
        drawn();
        state.ResumeTiming();
        // An import's message: the banner shown with its text laid out, and
        // the rows above it, now shorter, drawn again.
        world.store->setInfoMessage(QStringLiteral("Conversation importée dans Tavrel. L’original reste dans %1.")
                                        .arg(++step % 2 ? QStringLiteral("Tavrel") : QStringLiteral("ChatGPT")));
        World::settle();
    }
}
BENCHMARK(messageShown)->Unit(benchmark::kMillisecond)->Iterations(200);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
