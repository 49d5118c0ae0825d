// Interface-thread time of the quick-access views while an answer streams
// and while a query is typed. Targets: at most 8 ms per update for the quick
// panel bound to a 1,000-message conversation (50 updates a second), and per
// keystroke for the command palette over 5,000 conversations. Each iteration
// is one update or keystroke followed by the event-loop pass that lays out
// and paints what changed (offscreen platform).

#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/services/widgets/TavrelCommandPalette.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// No engine can answer: a question binds the panel to its conversation
// without starting an answer task of its own.
struct World {
    BenchHome home{QJsonObject(), ModelAvailability::Status::unavailable};
    std::unique_ptr<AssistantStore> store = std::make_unique<AssistantStore>(home.environment());
};

ChatMessage message(int conversation, int index)
{
    return ChatMessage(index % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                       QStringLiteral("Message %1 de la conversation %2, avec un peu de texte pour peser comme une "
                                      "vraie réponse, des phrases, des chiffres 12345 et des accents éèà.")
                           .arg(index)
                           .arg(conversation));
}

Conversation conversation(int n, int messages)
{
    Conversation c;
    c.title = QStringLiteral("Conversation %1 sur un sujet assez long").arg(n);
    c.updated = 1000.0 + n;
    for (int m = 0; m < messages; ++m)
        c.messages.append(message(n, m));
    return c;
}

// One streamed piece of the last answer of the panel's 1,000-message
// conversation.
void BM_QuickPanelStreamedPiece(benchmark::State &state)
{
    World world;
    TavrelQuickConversation panel(world.store.get());
    panel.resize(640, 460);
    panel.show();
    panel.questionField()->setPlainText(QStringLiteral("Bonjour"));
    panel.send();
    const QUuid id = *panel.conversationID();
    const int count = int(state.range(0));
    const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
    world.store->updateConversation(id, [&](Conversation &bound) {
        bound.messages.clear();
        for (int m = 0; m < count - 1; ++m)
            bound.messages.append(message(0, m));
        bound.messages.append(answer);
    });
    panel.messages()->scrollToBottom();
    QCoreApplication::processEvents();
    QString text = answer.text;
    for (auto _ : state) {
        text += QStringLiteral(" morceau");
        world.store->updateAnswer(id, answer.id, text);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_QuickPanelStreamedPiece)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The palette's benchmarks search this library with this query.
QList<Conversation> numberedLibrary(int count)
{
    QList<Conversation> library;
    for (int n = 0; n < count; ++n)
        library.append(conversation(n, 10));
    return library;
}

QLineEdit *openWithQuery(TavrelCommandPalette &palette)
{
    palette.resize(620, 440);
    palette.show();
    QLineEdit *field = palette.queryField();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("conversation 4"));
    QCoreApplication::processEvents();
    return field;
}

// One keystroke in the palette's query over a library of 5,000
// conversations: the query alternates between "conversation 49" and
// "conversation 4", so each keystroke searches the whole library again.
void BM_PaletteKeystroke(benchmark::State &state)
{
    World world;
    world.store->setConversations(numberedLibrary(int(state.range(0))));
    TavrelCommandPalette palette(world.store.get());
    QLineEdit *field = openWithQuery(palette);
    bool longer = true;
    for (auto _ : state) {
        if (longer)
            QTest::keyClick(field, Qt::Key_9);
        else
            QTest::keyClick(field, Qt::Key_Backspace);
        longer = !longer;
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_PaletteKeystroke)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One streamed piece of an answer while the palette is open with a query
// over 5,000 conversations: the pieces of a quarter of a second share one
// refresh, so most pieces cost nothing here.
void BM_PaletteStreamedPiece(benchmark::State &state)
{
    World world;
    QList<Conversation> library = numberedLibrary(int(state.range(0)));
    const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
    library.first().messages.append(answer);
    const QUuid id = library.first().id;
    world.store->setConversations(library);
    TavrelCommandPalette palette(world.store.get());
    openWithQuery(palette);
    QString text = answer.text;
    for (auto _ : state) {
        text += QStringLiteral(" morceau");
        world.store->updateAnswer(id, answer.id, text);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_PaletteStreamedPiece)->Arg(5000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
