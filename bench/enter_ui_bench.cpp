// Pressing Enter in the main window as the application shows it (menu
// commands, sidebar, toolbar, pane, composer) with its defaults: an Auto
// conversation, the keyword memory on, the system's check of the local
// model, and a library of a realistic size (conversations of 20 messages of
// about 150 characters) where one answer of 32 MB shares the question's
// keywords: with huge = 1 in an earlier conversation, with huge = 2 in the
// conversation sent in, before the question (which Auto then sends to a
// connected service: the local model's context cannot hold it); with huge
// = 3 there too, in a conversation that asks the local model itself, which
// counts that exchange and leaves it out. The engines answer from loopback servers
// on threads of their own: the local model (a llama.cpp-like server: /health,
// /props, /tokenize, chat) or, with hosted = 1, GPT (the local model up too:
// Auto sends this question to the connected service).
//
// BM_EnterInTheMainWindow/conversations/huge/hosted, per send:
//  - key_cpu_ms: the interface thread's processor time from the key press
//    until control returns to the event loop (the key's own turn);
//  - to_request_cpu_ms: that thread's processor time from the key press
//    until the chat request reaches the engine's server (every turn between:
//    the memory's landing, the engine choice, the counts, the request's
//    writing, the paints);
//  - to_request_ms: the wall time from the key press to that request;
//  - longest_turn_cpu_ms: the longest single turn of the interface thread
//    in that span, the one a user would feel as a freeze.
// Before the sends, opening the conversation gives open_cpu_ms, the
// interface thread's processor time from the selection until its messages
// are first painted, and open_longest_turn_cpu_ms, its longest turn in that span.
// The first send of a case is the cold one (nothing indexed or folded yet,
// as at the first question after a start; the index ahead may still run),
// given with the prefix cold_; the later ones are warm (warm_ prefix,
// median, and the maximum for the longest turn). A process keeps its caches
// across cases: for each case's cold figures, run one case per process
// (--benchmark_filter), as bench/enter_ui_bench.sh does.
//
// Under perf record --control fifo:<ctl> -D -1, with
// TAVREL_BENCH_PERF_CONTROL=<ctl>, perf records the sends alone (from the key
// press to the request).
//
// With TAVREL_BENCH_TURN_LOG set, each turn of more than 1 ms in that span
// is printed with its event and receiver.
//
// Run under Xvfb with QT_QPA_PLATFORM=xcb to paint on a real display
// (offscreen otherwise).

#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/pane/widgets/ComposerTextEdit.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/store/AssistantStore.h"
#include "bench/support/BenchConversations.h"
#include "bench/support/BenchHome.h"
#include "bench/support/BenchMain.h"
#include "tests/support/LocalModelServer.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ServingThread.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

namespace {

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

double monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

const QString chatPath = QStringLiteral("/v1/chat/completions");

// The moment a chat request reached a server, seen from the interface
// thread, which the server wakes.
struct Arrivals {
    std::atomic<int> count{0};
    std::atomic<double> lastMs{0};

    void arrived()
    {
        lastMs = monotonicMilliseconds();
        ++count;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
    }
};

// Both engines' servers for the whole process: the system's check of the
// local model keeps the address it first read.
struct Servers {
    LocalModelServer local;
    LoopbackHttpServer hosted;
    Arrivals localChats;
    Arrivals hostedChats;
    std::unique_ptr<ServingThread> localThread;
    std::unique_ptr<ServingThread> hostedThread;

    Servers()
    {
        local.contextSize = 16384;
        local.sharedCache = false;
        local.server.on("POST", chatPath, [this](const LoopbackHttpServer::RecordedRequest &) {
            localChats.arrived();
            return LocalModelServer::streamed({QStringLiteral("Oui.")}, 1);
        });
        hosted.on("GET", QStringLiteral("/v1/models"), [](const LoopbackHttpServer::RecordedRequest &) {
            return LoopbackHttpServer::Reply::json(
                200, QJsonObject{{"object", "list"},
                                 {"data", QJsonArray{QJsonObject{{"id", "gpt-4o-mini"}, {"object", "model"}},
                                                     QJsonObject{{"id", "gpt-4o"}, {"object", "model"}}}}});
        });
        hosted.on("POST", chatPath, [this](const LoopbackHttpServer::RecordedRequest &) {
            hostedChats.arrived();
            return LoopbackHttpServer::Reply::json(
                200, QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", "Oui."}}}}}},
                                 {"usage", QJsonObject{{"prompt_tokens", 20}, {"completion_tokens", 1}}}});
        });
        qputenv("TAVREL_GPT_BASE_URL", hosted.baseUrl().toString().toUtf8());
        localThread = std::make_unique<ServingThread>(local.server);
        hostedThread = std::make_unique<ServingThread>(hosted);
    }
    // What they recorded (a huge answer's counts among it) goes, on their
    // own threads.
    void forget()
    {
        QMetaObject::invokeMethod(
            &local.server,
            [this] {
                local.server.clearRequests();
                local.counted.clear();
            },
            Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(&hosted, [this] { hosted.clearRequests(); }, Qt::BlockingQueuedConnection);
    }
};

Servers &servers()
{
    static Servers *shared = new Servers;
    return *shared;
}

// One interface-thread turn: the outermost event delivered on it, timed.
struct Turns {
    bool on = false;
    int depth = 0;
    double longest = 0;
};
Turns turns;

class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!turns.on || QThread::currentThread() != thread() || turns.depth > 0)
            return QApplication::notify(receiver, event);
        ++turns.depth;
        // Named before the turn: it may delete its receiver.
        static const bool logging = qEnvironmentVariableIsSet("TAVREL_BENCH_TURN_LOG");
        QByteArray name;
        if (logging) {
            name = receiver->metaObject()->className() + QByteArray(" ") + receiver->objectName().toUtf8();
            if (receiver->parent())
                name += QByteArray(" in ") + receiver->parent()->metaObject()->className();
        }
        const double start = threadMilliseconds();
        const bool result = QApplication::notify(receiver, event);
        const double spent = threadMilliseconds() - start;
        turns.longest = std::max(turns.longest, spent);
        --turns.depth;
        if (logging && spent > 1)
            qInfo("turn %.3f ms, event %d, %s", spent, int(event->type()), name.constData());
        return result;
    }
};

// Tells perf to record or not (TAVREL_BENCH_PERF_CONTROL).
void perfControl(const char *command)
{
    static const QByteArray path = qgetenv("TAVREL_BENCH_PERF_CONTROL");
    if (path.isEmpty())
        return;
    QFile control(QString::fromLocal8Bit(path));
    if (control.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        control.write(QByteArray(command) + '\n');
}

constexpr int messagesEach = 20;

// An answer of 32 MB that holds the question's keywords.
QString hugeAnswer()
{
    QString text = QStringLiteral("Une réponse sur les accents de la conversation. ");
    text.reserve(32'000'000);
    while (text.size() < 32'000'000)
        text += QStringLiteral("Des phrases encore, des chiffres 12345, sans fin. ");
    return text;
}

// The library: a short conversation shown at the start, the sending one
// (Auto) next, then the numbered ones; the huge answer where `huge` puts it.
Conversation writeLibrary(BenchHome &home, int conversationCount, int huge)
{
    Library library = BenchConversations::library(conversationCount, messagesEach);
    Conversation sending;
    sending.title = QStringLiteral("Question du jour");
    sending.automaticEngine = true;
    sending.updated = 5000;
    if (huge == 3) {
        sending.automaticEngine = false;
        sending.engine = QStringLiteral("apple");
    }
    if (huge == 2 || huge == 3) {
        sending.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Parle-moi des accents.")),
                            ChatMessage(QStringLiteral("assistant"), hugeAnswer())};
        sending.messages.last().engine = QStringLiteral("apple");
    }
    library.conversations.prepend(sending);
    // The one shown at the start, so that the sending one is opened cold.
    Conversation first;
    first.title = QStringLiteral("Bonjour");
    first.updated = 5001;
    first.messages = {ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour.")),
                      ChatMessage(QStringLiteral("assistant"), QStringLiteral("Bonjour !"))};
    library.conversations.prepend(first);
    if (huge == 1) {
        Conversation earlier = BenchConversations::numbered(conversationCount, 2);
        earlier.messages.last().text = hugeAnswer();
        library.conversations.append(earlier);
    }
    home.writeLibrary(library);
    return sending;
}

// Whether a widget (any, when `watched` is the application) was painted
// since it was made.
class PaintSeen : public QObject {
public:
    explicit PaintSeen(QObject *watched) { watched->installEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType())
            seen = true;
        return false;
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Lets the interface thread run until `done`, waiting for events between.
template <typename Done> void runUntil(Done done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_EnterInTheMainWindow(benchmark::State &state)
{
    const int conversationCount = int(state.range(0));
    const int huge = int(state.range(1));
    const bool hosted = state.range(2) != 0;
    Servers &engines = servers();
    Arrivals &arrivals = hosted ? engines.hostedChats : engines.localChats;

    BenchHome home(BenchHome::settledPreferences());
    const auto keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(keychain);
    const auto forgetKeychain = qScopeGuard([] { Keychain::setShared(nullptr); });
    if (hosted) {
        Preferences::standard().set(QStringLiteral("gptConnected"), true);
        ProviderVault::save(QStringLiteral("key-gpt"), AIEngine::gpt);
    }
    const Conversation sending = writeLibrary(home, conversationCount, huge);

    // As the application makes it: the library taken in when its decode
    // lands, the system's local model check, the stored credentials.
    AssistantStore::Environment environment = home.environment(
        [hosted](AIEngine engine) { return hosted && engine == AIEngine(AIEngine::gpt); });
    environment.availability = nullptr;
    environment.libraryWhenLoaded = true;
    AssistantStore store(environment);
    ConversationPaneParts::install();
    const auto parts = qScopeGuard([] { MainViewParts::shared().reset(); });
    ZefraLifecycle lifecycle;
    MainWindow window(store, lifecycle);
    window.resize(1100, 800);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        state.SkipWithError("the window was never shown");
        return;
    }
    runUntil([&] { return !store.loading() && store.conversations().size() > conversationCount; });
    runUntil([&] { return store.isConnected(QStringLiteral("apple")); });
    store.setComputerActions(false);
    // Opening the conversation: the selection's own turn and those that lay
    // out and paint its messages.
    auto *column = window.findChild<MessageColumnView *>();
    if (!column) {
        state.SkipWithError("no message column");
        return;
    }
    // A conversation without messages shows the welcome view instead.
    PaintSeen painted(sending.messages.isEmpty() ? static_cast<QObject *>(qApp) : column->viewport());
    turns.longest = 0;
    turns.on = true;
    const double openStart = threadMilliseconds();
    store.select(sending.id);
    const double selectTurn = threadMilliseconds() - openStart;
    runUntil([&] { return painted.seen; });
    const double openCpu = threadMilliseconds() - openStart;
    const double openLongest = std::max(turns.longest, selectTurn);
    turns.on = false;
    auto *field = window.findChild<ComposerTextEdit *>(QStringLiteral("composerField"));
    if (!field || store.automaticEngine() != (huge != 3) || !store.useMemory()) {
        state.SkipWithError("no composer, or not the defaults");
        return;
    }
    QApplication::setActiveWindow(&window);
    field->setFocus();

    std::vector<double> keyCpu;
    std::vector<double> toRequestCpu;
    std::vector<double> toRequest;
    std::vector<double> longest;
    int asked = 0;
    for (auto _ : state) {
        // Typing the question is not sending it: it is in the field, shown.
        field->setPlainText(QStringLiteral("Résume encore la conversation sur les accents, question %1").arg(++asked));
        QCoreApplication::processEvents();
        const int before = arrivals.count.load();
        turns.longest = 0;
        turns.on = true;
        perfControl("enable");
        const double startWall = monotonicMilliseconds();
        const double start = threadMilliseconds();
        QTest::keyClick(field, Qt::Key_Return);
        keyCpu.push_back(threadMilliseconds() - start);
        runUntil([&] { return arrivals.count.load() > before || store.runningIDs().isEmpty(); });
        toRequestCpu.push_back(threadMilliseconds() - start);
        perfControl("disable");
        turns.on = false;
        longest.push_back(std::max(turns.longest, keyCpu.back()));
        if (arrivals.count.load() == before) {
            state.SkipWithError(qPrintable(QStringLiteral("the question never reached the engine: ") +
                                           store.errorMessage().value_or(QString())));
            break;
        }
        toRequest.push_back(arrivals.lastMs.load() - startWall);
        state.SetIterationTime(toRequest.back() / 1000.0);
        runUntil([&] { return store.runningIDs().isEmpty(); });
        QCoreApplication::processEvents();
        engines.forget();
    }
    if (toRequest.empty())
        return;
    state.counters["open_cpu_ms"] = openCpu;
    state.counters["open_longest_turn_cpu_ms"] = openLongest;
    state.counters["cold_key_cpu_ms"] = keyCpu.front();
    state.counters["cold_to_request_cpu_ms"] = toRequestCpu.front();
    state.counters["cold_to_request_ms"] = toRequest.front();
    state.counters["cold_longest_turn_cpu_ms"] = longest.front();
    const auto warm = [](const std::vector<double> &values) {
        return std::vector<double>(values.begin() + 1, values.end());
    };
    state.counters["warm_key_cpu_ms"] = median(warm(keyCpu));
    state.counters["warm_to_request_cpu_ms"] = median(warm(toRequestCpu));
    state.counters["warm_to_request_ms"] = median(warm(toRequest));
    const std::vector<double> warmLongest = warm(longest);
    state.counters["warm_longest_turn_cpu_ms"] =
        warmLongest.empty() ? 0 : *std::max_element(warmLongest.begin(), warmLongest.end());
    // The memory was there: the conversation is labelled with it.
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.id == sending.id && conversation.memoryTitles.value_or(QStringList()).isEmpty())
            state.SkipWithError("the keyword memory found nothing");
        if (conversation.id == sending.id &&
            conversation.engine != (hosted ? QStringLiteral("gpt") : QStringLiteral("apple")))
            state.SkipWithError(qPrintable(QStringLiteral("answered by ") + conversation.engine.value_or(QString())));
    }
    store.waitForSaves();
}
BENCHMARK(BM_EnterInTheMainWindow)
    ->ArgNames({"conversations", "huge", "hosted"})
    ->Args({3000, 0, 0})
    ->Args({3000, 1, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({10000, 2, 1})
    ->Args({10000, 3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

} // namespace

int main(int argc, char **argv)
{
    // Offscreen unless a display was chosen (QT_QPA_PLATFORM=xcb under Xvfb).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
