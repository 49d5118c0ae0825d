// A local model answer streamed into the conversation view, the way a
// llama.cpp server on this computer sends it at full speed: 900 tokens at
// 2,000 tokens a second, from a server on its own thread. Targets: at most
// 2 ms of interface-thread processor time per displayed update, and the
// answer done in the window within one frame (16.7 ms) of the server's last
// event. The interface thread's time covers the whole question (its send,
// the counts, reading the stream and every update and paint of the view).
//
// BM_StreamedAnswerInTheMainWindow: the same answer in the main window as
// the application shows it (sidebar, toolbar, pane, composer), through the
// loopback server and ProviderHttp. Run under Xvfb with QT_QPA_PLATFORM=xcb
// to paint on a real display (offscreen otherwise). It gives the
// interface-thread processor time from one displayed update to the next
// (the reads, parsing, layout and paints between them), median and 95th
// percentile over every update of every round; with words, and with pieces
// of 1,100 characters that make one paragraph of a megabyte. With
// TAVREL_BENCH_UPDATE_LOG set, each update is printed after the run with
// what its time went to (paints, timers, network, other events), its paint
// events and pixels, the rows laid out and the memory pages the interface
// thread touched for the first time (each a page fault, which costs tens of
// microseconds on a virtual machine), to tell what the slowest hold, and its
// CLOCK_MONOTONIC time, to find it in a perf record (perf -k CLOCK_MONOTONIC)
// and tell work from a stall charged to the thread.
// What the answer's end costs after its last update is given apart
// (after_last_update_median).
// The first update of a round holds the send and its own paint pass: it is
// also given cut at the end of that pass (send_frame,
// first_after_send_frame), with the 95th percentile counted per paint pass
// shown (cpu_per_frame_p95). The send's frame starts once the question is in
// the field, which happens while the user types; with its entry included it
// is send_frame_with_draft. After the rounds, 30 more sends
// (TAVREL_BENCH_SEND_ROUNDS) of the same answer given at once add their
// frames to these two, and to them only (send_frames counts them all).
//
// Under callgrind --collect-atstart=no, TAVREL_BENCH_COLLECT=rounds counts
// the rounds alone (not the window made before them), and
// TAVREL_BENCH_COLLECT=send_frame each send, from the question in the
// field to the end of its own paint pass. TAVREL_BENCH_COLLECT=updates
// counts the rounds with a profile for each displayed update, named with
// its round, its index and the answer's bytes then, and one for each
// round's end: to tell what grows with the text already held from what
// grows with the text added.
//
// With TAVREL_BENCH_SHOTS set to a folder, the first round's window is
// saved there as the display shows it, just after the send's paint pass
// (send.png) and mid-stream (stream.png), to be looked at.
//
// BM_LongLineUpdate: one displayed update of a 1 MB paragraph that grows by
// the 27 tokens a frame brings, applied as the stream applies it.
//
// BM_CanvasAtANewSize: the pane's background drawn for a size it has not
// drawn yet, as when the column gets its scroll bar or the window is resized.
//
// BM_LongStreamLine: one 32 MB event line read in 4 KB pieces: the stream
// reader must search it once, not once per piece.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/ServerSentEventReader.h"
#include "Tavrel/services/TavrelWakeLock.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPaintEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>

#include <sys/resource.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TAVREL_STREAM_COLLECT() CALLGRIND_TOGGLE_COLLECT
#define TAVREL_STREAM_DUMP(label) CALLGRIND_DUMP_STATS_AT(label)
#else
#define TAVREL_STREAM_COLLECT()
#define TAVREL_STREAM_DUMP(label)
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Pages this thread touched for the first time since it started.
long threadPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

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

QByteArray event(const QJsonObject &object)
{
    return "data: " + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n\n";
}

// One token's piece: a word, or words of one paragraph up to `characters`.
QByteArray tokenEvent(int index, int characters)
{
    QString piece = QStringLiteral(" mot%1").arg(index);
    while (piece.size() < characters)
        piece += QStringLiteral(" mot%1").arg(index);
    return event(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0},
                                                                {"delta", QJsonObject{{"content", piece}}},
                                                                {"finish_reason", QJsonValue::Null}}}}});
}

QByteArray endEvents(int tokens)
{
    return event(QJsonObject{
               {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", "stop"}}}},
               {"usage", QJsonObject{{"prompt_tokens", 20}, {"completion_tokens", tokens}}}}) +
           "data: [DONE]\n\n";
}

QByteArray chunk(const QByteArray &bytes)
{
    return QByteArray::number(bytes.size(), 16) + "\r\n" + bytes + "\r\n";
}

// A llama.cpp-like server on its own thread: /props, /tokenize, and chat
// streams of `tokens` pieces of `characters` at `perMillisecond` a
// millisecond.
class StreamServer : public QObject {
public:
    std::atomic<int> tokens{900};
    std::atomic<int> perMillisecond{2};
    std::atomic<int> characters{0};
    std::atomic<qint64> lastEventNs{0};
    std::atomic<quint16> port{0};

    void listen()
    {
        m_server = new QTcpServer(this);
        m_server->listen(QHostAddress::LocalHost);
        port = m_server->serverPort();
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server->nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = buffer.left(headEnd);
            qsizetype length = 0;
            for (const QByteArray &line : head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < headEnd + 4 + length)
                return;
            const QByteArray target = head.left(head.indexOf('\n')).split(' ').value(1);
            const QByteArray body = buffer.mid(headEnd + 4, length);
            buffer.remove(0, headEnd + 4 + length);
            answer(socket, target, body);
        }
    }

    void answer(QTcpSocket *socket, const QByteArray &target, const QByteArray &body)
    {
        const auto json = [socket](const QJsonObject &object) {
            const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        if (target.startsWith("/props"))
            return json(QJsonObject{{"default_generation_settings", QJsonObject{{"n_ctx", 16384}}}});
        if (target.startsWith("/tokenize")) {
            // About a token per four bytes, as a server's vocabulary counts
            // text like this: a megabyte answer does not fit the context, and
            // the next question's request leaves it out, as it would for a
            // user.
            const QByteArray content = QJsonDocument::fromJson(body).object().value("content").toString().toUtf8();
            QJsonArray tokens;
            for (qsizetype n = std::max<qsizetype>(1, content.size() / 4); n > 0; --n)
                tokens.append(1);
            return json(QJsonObject{{"tokens", tokens}});
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        auto *timer = new QTimer(socket);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(1);
        auto sent = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
            QByteArray bytes;
            for (int n = 0; n < perMillisecond && *sent < tokens; ++n)
                bytes += tokenEvent((*sent)++, characters);
            socket->write(chunk(bytes));
            socket->flush();
            if (*sent >= tokens) {
                timer->deleteLater();
                finish(socket, tokens);
            }
        });
        timer->start();
    }

    void finish(QTcpSocket *socket, int count)
    {
        socket->write(chunk(endEvents(count)) + "0\r\n\r\n");
        socket->flush();
        lastEventNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

struct Server {
    QThread thread;
    StreamServer *server = new StreamServer;

    Server()
    {
        thread.start();
        server->moveToThread(&thread);
        QMetaObject::invokeMethod(server, [this] { server->listen(); }, Qt::BlockingQueuedConnection);
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:" + QByteArray::number(server->port.load()));
    }
    ~Server()
    {
        QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

struct World {
    QTemporaryDir root;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    Conversation conversation;

    World()
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
        Preferences::resetStandard();
        Preferences::standard().update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                                   {QStringLiteral("interfaceVersion"), 4},
                                                   {QStringLiteral("appleGuardrailsVersion"), 1}});
        conversation.title = QStringLiteral("Vitesse");
        conversation.engine = QStringLiteral("apple");
        Library library;
        library.agents = QList<AgentConfig>{};
        library.conversations.append(conversation);
        const QString folder = root.path() + QStringLiteral("/data/Zefra");
        AtomicFile::ensureFolder(folder);
        AtomicFile::write(folder + QStringLiteral("/library.json"), library.encode());
    }

    AssistantStore::Environment environment()
    {
        AssistantStore::Environment environment;
        environment.storageFolder = root.path() + QStringLiteral("/data/Zefra");
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        return environment;
    }
};

// A store on the world's conversation, as the application sets one up.
struct Answering {
    Server server;
    World world;
    AssistantStore store{world.environment()};
    int asked = 0;
    // The interface thread's time in each round's send itself.
    std::vector<double> sendCpu;
    // Called once the question is in the field, just before it is sent.
    std::function<void()> drafted;

    Answering()
    {
        store.setUseMemory(false);
        store.setComputerActions(false);
        store.select(world.conversation.id);
    }

    // One question, streamed to its end and painted; returns the wall time.
    // Each round asks anew, as a person would: nothing of the question is
    // known from an earlier one.
    double round()
    {
        store.setDraft(QStringLiteral("Raconte une longue histoire n° %1").arg(++asked));
        if (drafted)
            drafted();
        const Clock::time_point start = Clock::now();
        const double sendStart = threadMilliseconds();
        store.send();
        sendCpu.push_back(threadMilliseconds() - sendStart);
        while (!store.runningIDs().isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The last paint of the final text.
        QCoreApplication::processEvents();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    double lastEventAfter(Clock::time_point start) const
    {
        return double(server.server->lastEventNs.load()) / 1e6 -
               double(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) / 1e6;
    }
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1, size_t(fraction * double(values.size() - 1) + 0.5));
    return values.at(at);
}

// With TAVREL_BENCH_UPDATE_LOG set: where each displayed update's
// interface-thread time went, by kind of outermost event, kept in memory
// and printed after the run (printing as it goes would cost more than what
// it measures).
struct TurnShares {
    enum Kind { paint, timer, network, other, kinds };
    bool on = false;
    double spent[kinds] = {};
    // The outermost event under way: its start and kind.
    int depth = 0;
    double turnStart = 0;
    Kind turnKind = other;

    static Kind kindOf(QObject *receiver, QEvent *event)
    {
        if (event->type() == QEvent::UpdateRequest)
            return paint;
        if (event->type() == QEvent::Timer && qobject_cast<QTimer *>(receiver))
            return timer;
        if (event->type() == QEvent::SockAct || receiver->inherits("QNetworkReply"))
            return network;
        return other;
    }
    // Closes the shares at `now`: the event under way counts up to now.
    std::array<double, kinds> take(double now)
    {
        if (depth > 0) {
            spent[turnKind] += now - turnStart;
            turnStart = now;
        }
        std::array<double, kinds> taken{};
        std::copy(std::begin(spent), std::end(spent), taken.begin());
        std::fill(std::begin(spent), std::end(spent), 0.0);
        return taken;
    }
};
TurnShares turnShares;

// The end of the first paint pass after a send, in interface-thread time:
// the send's own displayed update, which comes before the first piece's.
// It starts once the question is in the field: typing it is not sending it.
struct SendFrame {
    bool armed = false;
    double start = 0;
    double end = 0;
    const int *paints = nullptr;
    // Under callgrind: collecting from the send to the end of this pass.
    bool collecting = false;
};
SendFrame sendFrame;

// The window as the display shows it, saved as `name` in the shots' folder.
QWidget *shotWindow = nullptr;
bool shotsTaken = false;
void saveShot(const char *name)
{
    const QString folder = qEnvironmentVariable("TAVREL_BENCH_SHOTS");
    if (folder.isEmpty() || !shotWindow || shotsTaken)
        return;
    QScreen *screen = shotWindow->screen();
    screen->grabWindow(shotWindow->winId()).save(folder + QLatin1Char('/') + QLatin1String(name));
}

void BM_StreamedAnswerInTheView(benchmark::State &state)
{
    Answering answering;
    MessageColumnView view(answering.store);
    view.resize(720, 900);
    view.show();
    QCoreApplication::processEvents();

    double updates = 0;
    double cpu = 0;
    double lag = 0;
    double worstLag = 0;
    int rounds = 0;
    for (auto _ : state) {
        int changes = 0;
        const QMetaObject::Connection counting =
            QObject::connect(view.model(), &QAbstractItemModel::dataChanged, [&changes] { ++changes; });
        const double startCpu = threadMilliseconds();
        const Clock::time_point start = Clock::now();
        const double seconds = answering.round();
        const double roundCpu = threadMilliseconds() - startCpu;
        QObject::disconnect(counting);
        // The round's time ends after one more turn of the loop: near enough.
        const double lagMs = seconds * 1000.0 - answering.lastEventAfter(start);
        state.SetIterationTime(seconds);
        updates += changes;
        cpu += roundCpu;
        lag += lagMs;
        worstLag = std::max(worstLag, lagMs);
        ++rounds;
    }
    state.counters["updates"] = updates / rounds;
    state.counters["cpu_ms"] = cpu / rounds;
    state.counters["cpu_per_update_ms"] = updates > 0 ? cpu / updates : 0;
    state.counters["lag_after_last_event_ms"] = lag / rounds;
    state.counters["worst_lag_ms"] = worstLag;
}
BENCHMARK(BM_StreamedAnswerInTheView)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The area every widget of the application was asked to paint, in
// pixels, while it counts.
class PaintedArea : public QObject {
public:
    PaintedArea() { qApp->installEventFilter(this); }
    ~PaintedArea() override { qApp->removeEventFilter(this); }
    bool counting = false;
    double pixels = 0;
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (counting && qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG") && watched->isWidgetType() &&
            (event->type() == QEvent::UpdateRequest || event->type() == QEvent::LayoutRequest ||
             event->type() == QEvent::StyleChange || event->type() == QEvent::Polish ||
             event->type() == QEvent::EnabledChange || event->type() == QEvent::Show || event->type() == QEvent::Hide ||
             event->type() == QEvent::Move || event->type() == QEvent::Resize))
            qInfo("event %.3f %d %s %s %d,%d %dx%d", threadMilliseconds(), int(event->type()),
                  watched->metaObject()->className(), qPrintable(watched->objectName()),
                  static_cast<QWidget *>(watched)->x(), static_cast<QWidget *>(watched)->y(),
                  static_cast<QWidget *>(watched)->width(), static_cast<QWidget *>(watched)->height());
        if (counting && event->type() == QEvent::Paint && watched->isWidgetType()) {
            const QRegion &region = static_cast<QPaintEvent *>(event)->region();
            for (const QRect &rect : region)
                pixels += double(rect.width()) * rect.height();
            ++paints;
            if (qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG"))
                qInfo("paint %.3f %s %s %d,%d %dx%d", threadMilliseconds(), watched->metaObject()->className(),
                      qPrintable(watched->objectName()), region.boundingRect().x(), region.boundingRect().y(),
                      region.boundingRect().width(), region.boundingRect().height());
        }
        return false;
    }
};

void BM_StreamedAnswerInTheMainWindow(benchmark::State &state)
{
    ConversationPaneParts::install();
    const auto parts = qScopeGuard([] { MainViewParts::shared().reset(); });
    Answering answering;
    answering.server.server->characters = int(state.range(0));
    // As the main window holds it: in the surface that carries its root
    // behaviours, which owns it.
    const std::unique_ptr<QWidget> window(tavrelSurface(new MainView(answering.store, nullptr)));
    window->resize(1100, 800);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        state.SkipWithError("the window was never shown");
        return;
    }
    shotWindow = window.get();
    const auto forget = qScopeGuard([] { shotWindow = nullptr; });
    auto *column = window->findChild<MessageColumnView *>();
    if (!column) {
        state.SkipWithError("no conversation column in the window");
        return;
    }
    std::vector<double> perUpdate;
    // Apart, to tell the long updates: each round's first (it holds the
    // send) and last (the answer's end), and those in between.
    std::vector<double> firsts;
    std::vector<double> lasts;
    std::vector<double> between;
    // Each round's first update cut at the send's own paint pass: the send
    // and its paint, then the rest up to the first piece. The send's frame
    // is also kept from the round's start, the question's entry in the field
    // included, as it was first measured.
    std::vector<double> sendFrames;
    std::vector<double> sendFramesWithDraft;
    std::vector<double> firstAfterSendFrame;
    std::vector<double> perFrame;
    double roundStart = 0;
    std::vector<double> round;
    bool counting = false;
    double last = 0;
    PaintedArea painted;
    // Per update with TAVREL_BENCH_UPDATE_LOG: the round, its index there,
    // its time, its shares, the paint events and pixels, the rows laid out.
    struct Update {
        int round = 0;
        int index = 0;
        double spent = 0;
        std::array<double, TurnShares::kinds> shares{};
        int paints = 0;
        double pixels = 0;
        int rowsLaidOut = 0;
        long pageFaults = 0;
        // CLOCK_MONOTONIC at the update, to find it in a perf record made
        // with -k CLOCK_MONOTONIC.
        double wallMs = 0;
    };
    std::vector<Update> updateLog;
    turnShares.on = qEnvironmentVariableIsSet("TAVREL_BENCH_UPDATE_LOG");
    int rounds = 0;
    int paintsSeen = 0;
    long faultsSeen = 0;
    double pixelsSeen = 0;
    const QByteArray collect = qgetenv("TAVREL_BENCH_COLLECT");
    const bool perUpdateProfiles = collect == QByteArrayLiteral("updates");
    const bool collectRounds = perUpdateProfiles || collect == QByteArrayLiteral("rounds");
    const QMetaObject::Connection sampling = QObject::connect(column->model(), &QAbstractItemModel::dataChanged, [&] {
        const double now = threadMilliseconds();
        if (counting && turnShares.on) {
            const MessageColumnView::Counters counters = column->counters();
            const long faults = threadPageFaults();
            column->resetCounters();
            updateLog.push_back({rounds, int(round.size()), now - last, turnShares.take(now),
                                 painted.paints - std::exchange(paintsSeen, painted.paints),
                                 painted.pixels - std::exchange(pixelsSeen, painted.pixels), counters.rowsLaidOut,
                                 faults - std::exchange(faultsSeen, faults), monotonicMilliseconds()});
        }
        if (counting && round.empty() && sendFrame.end > 0)
            firstAfterSendFrame.push_back(now - sendFrame.end);
        if (counting && perUpdateProfiles) {
            const Conversation *shown = answering.store.selected();
            const qsizetype held = shown && !shown->messages.isEmpty() ? shown->messages.last().text.utf8().size() : 0;
            const QByteArray name = "update round " + QByteArray::number(rounds) + " index " +
                                    QByteArray::number(qsizetype(round.size())) + " bytes " + QByteArray::number(held);
            TAVREL_STREAM_DUMP(name.constData());
        }
        if (counting)
            round.push_back(now - last);
        if (counting && round.size() == 15)
            saveShot("stream.png");
        if (counting && qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG"))
            qInfo("update %.3f at %.3f", now - last, now);
        last = now;
    });
    double cpu = 0;
    // From each round's last update to its end: the answer's end (its
    // whole text set, the run's completion, its save handed over and the
    // last paint).
    std::vector<double> afterLast;
    answering.drafted = [&] {
        sendFrame.start = threadMilliseconds();
        if (sendFrame.collecting)
            TAVREL_STREAM_COLLECT();
    };
    const auto keepSendFrame = [&] {
        if (sendFrame.end <= 0)
            return false;
        sendFrames.push_back(sendFrame.end - sendFrame.start);
        sendFramesWithDraft.push_back(sendFrame.end - roundStart);
        return true;
    };
    for (auto _ : state) {
        last = threadMilliseconds();
        roundStart = last;
        sendFrame = {true, 0, 0, &painted.paints, collect == QByteArrayLiteral("send_frame")};
        turnShares.take(last);
        column->resetCounters();
        paintsSeen = painted.paints;
        if (turnShares.on)
            faultsSeen = threadPageFaults();
        pixelsSeen = painted.pixels;
        const double startCpu = last;
        if (qEnvironmentVariableIsSet("TAVREL_BENCH_PAINT_LOG"))
            qInfo("round at %.3f", last);
        round.clear();
        counting = true;
        painted.counting = true;
        if (collectRounds)
            TAVREL_STREAM_COLLECT();
        const double seconds = answering.round();
        if (perUpdateProfiles) {
            const QByteArray name = "end of round " + QByteArray::number(rounds);
            TAVREL_STREAM_DUMP(name.constData());
        }
        if (collectRounds || std::exchange(sendFrame.collecting, false))
            TAVREL_STREAM_COLLECT();
        state.SetIterationTime(seconds);
        const double roundEnd = threadMilliseconds();
        counting = false;
        painted.counting = false;
        cpu += roundEnd - startCpu;
        if (!round.empty())
            afterLast.push_back(roundEnd - last);
        ++rounds;
        shotsTaken = true;
        sendFrame.armed = false;
        perUpdate.insert(perUpdate.end(), round.begin(), round.end());
        if (keepSendFrame() && !round.empty()) {
            perFrame.push_back(sendFramesWithDraft.back());
            perFrame.push_back(firstAfterSendFrame.back());
            perFrame.insert(perFrame.end(), round.begin() + 1, round.end());
        } else {
            perFrame.insert(perFrame.end(), round.begin(), round.end());
        }
        if (round.size() >= 2) {
            firsts.push_back(round.front());
            lasts.push_back(round.back());
            between.insert(between.end(), round.begin() + 1, round.end() - 1);
        }
    }
    QObject::disconnect(sampling);
    // More sends, for their frame alone: the same answer comes at once, so
    // the window before each send shows what it showed in the rounds above,
    // whose figures these rounds do not touch.
    const int sendRounds = qEnvironmentVariableIsSet("TAVREL_BENCH_SEND_ROUNDS")
                               ? qEnvironmentVariableIntValue("TAVREL_BENCH_SEND_ROUNDS")
                               : 30;
    answering.server.server->perMillisecond = answering.server.server->tokens.load();
    // The send's paint pass is told by the paints counted.
    const double roundsPixels = painted.pixels;
    painted.counting = true;
    for (int n = 0; n < sendRounds; ++n) {
        roundStart = threadMilliseconds();
        sendFrame = {true, 0, 0, &painted.paints, collect == QByteArrayLiteral("send_frame")};
        answering.round();
        if (std::exchange(sendFrame.collecting, false))
            TAVREL_STREAM_COLLECT();
        sendFrame.armed = false;
        keepSendFrame();
    }
    painted.counting = false;
    turnShares.on = false;
    for (const Update &update : updateLog)
        fprintf(stderr,
                "update round %d index %d spent %.3f paint %.3f timer %.3f network %.3f other %.3f paints %d px %.0f "
                "rows %d faults %ld at %.3f\n",
                update.round, update.index, update.spent, update.shares[TurnShares::paint],
                update.shares[TurnShares::timer], update.shares[TurnShares::network], update.shares[TurnShares::other],
                update.paints, update.pixels, update.rowsLaidOut, update.pageFaults, update.wallMs);
    state.counters["updates"] = double(perUpdate.size()) / rounds;
    state.counters["cpu_ms"] = cpu / rounds;
    state.counters["cpu_per_update_median_ms"] = percentile(perUpdate, 0.5);
    state.counters["cpu_per_update_p95_ms"] = percentile(perUpdate, 0.95);
    state.counters["first_update_median_ms"] = percentile(firsts, 0.5);
    state.counters["last_update_median_ms"] = percentile(lasts, 0.5);
    state.counters["after_last_update_median_ms"] = percentile(afterLast, 0.5);
    state.counters["between_p95_ms"] = percentile(between, 0.95);
    state.counters["send_median_ms"] = percentile(answering.sendCpu, 0.5);
    // The same time counted per paint pass shown, the send's being one.
    state.counters["send_frames"] = double(sendFrames.size());
    state.counters["send_frame_median_ms"] = percentile(sendFrames, 0.5);
    state.counters["send_frame_with_draft_median_ms"] = percentile(sendFramesWithDraft, 0.5);
    state.counters["first_after_send_frame_median_ms"] = percentile(firstAfterSendFrame, 0.5);
    state.counters["cpu_per_frame_p95_ms"] = percentile(perFrame, 0.95);
    state.counters["painted_kpx_per_update"] = perUpdate.empty() ? 0 : roundsPixels / 1000.0 / double(perUpdate.size());
}
// Words, then one paragraph that reaches a megabyte (pieces of 1,100
// characters): an update must not cost what the text already holds.
BENCHMARK(BM_StreamedAnswerInTheMainWindow)
    ->ArgName("characters")
    ->Arg(0)
    ->Arg(1100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The conversation column on a question and its answer, which the
// benchmark grows by hand.
struct AnswerInTheView {
    World world;
    AssistantStore store{world.environment()};
    ChatMessage question{QStringLiteral("user"), QStringLiteral("Raconte une longue histoire")};
    ChatMessage answer{QStringLiteral("assistant"), QString()};
    MessageColumnView view{store};

    AnswerInTheView()
    {
        store.select(world.conversation.id);
        store.updateConversation(world.conversation.id,
                                 [this](Conversation &conversation) { conversation.messages = {question, answer}; });
        view.resize(720, 900);
        view.show();
        // Painted on the display, not skipped as unexposed.
        if (!QTest::qWaitForWindowExposed(&view))
            qFatal("the view was never shown");
        QCoreApplication::processEvents();
    }
    // As the local answer applies a frame: only what was added.
    void append(const QString &addition)
    {
        store.updateConversation(world.conversation.id, [&addition](Conversation &conversation) {
            conversation.messages.last().text.append(addition);
        });
        view.viewport()->repaint();
    }
};

// One displayed update on its own: the answer's text, grown by the 27 tokens
// a frame brings at 2,000 tokens a second, applied to the store, laid out and
// painted, up to the 900th token.
void BM_DisplayedUpdate(benchmark::State &state)
{
    AnswerInTheView pane;
    int token = 0;
    double cpu = 0;
    double worst = 0;
    int updates = 0;
    for (auto _ : state) {
        if (token >= 900) {
            pane.store.updateAnswer(pane.world.conversation.id, pane.answer.id, QString());
            token = 0;
        }
        QString addition;
        for (int n = 0; n < 27; ++n)
            addition += QStringLiteral(" mot%1").arg(token++);
        const double startCpu = threadMilliseconds();
        const Clock::time_point start = Clock::now();
        pane.append(addition);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const double spent = threadMilliseconds() - startCpu;
        cpu += spent;
        worst = std::max(worst, spent);
        ++updates;
    }
    state.counters["cpu_per_update_ms"] = cpu / updates;
    state.counters["worst_cpu_ms"] = worst;
}
BENCHMARK(BM_DisplayedUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(330);

void BM_LongLineUpdate(benchmark::State &state)
{
    AnswerInTheView pane;
    // One paragraph: no line break in the megabyte.
    QString text;
    int token = 0;
    while (text.size() < 1'000'000)
        text += QStringLiteral(" mot%1").arg(token++);
    pane.append(text);
    std::vector<double> spent;
    for (auto _ : state) {
        QString addition;
        for (int n = 0; n < 27; ++n)
            addition += QStringLiteral(" mot%1").arg(token++);
        const double startCpu = threadMilliseconds();
        const Clock::time_point start = Clock::now();
        pane.append(addition);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        spent.push_back(threadMilliseconds() - startCpu);
    }
    state.counters["cpu_per_update_median_ms"] = percentile(spent, 0.5);
    state.counters["cpu_per_update_p95_ms"] = percentile(spent, 0.95);
}
BENCHMARK(BM_LongLineUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

void BM_CanvasAtANewSize(benchmark::State &state)
{
    // Wider than the four sizes the canvas keeps: every size is new, and
    // what is measured is what a new size costs the painting thread (a
    // stand-in; the drawing itself is made on a worker).
    QImage target(1400, 1000, QImage::Format_RGB32);
    int step = 0;
    std::vector<double> spent;
    for (auto _ : state) {
        const QRect whole(0, 0, int(state.range(0)) - (step++ % 8), int(state.range(1)));
        QPainter painter(&target);
        const double startCpu = threadMilliseconds();
        PaneCanvas::paint(painter, whole, whole, TavrelColorScheme::light);
        spent.push_back(threadMilliseconds() - startCpu);
    }
    state.counters["cpu_median_ms"] = percentile(spent, 0.5);
}
// The conversation column of the streaming benchmark's window, and a window
// of the whole screen.
BENCHMARK(BM_CanvasAtANewSize)->Args({833, 780})->Args({1400, 1000})->Unit(benchmark::kMillisecond)->Iterations(16);

// One 32 MB event line read in 4 KB pieces, as a stream of that size arrives.
void BM_LongStreamLine(benchmark::State &state)
{
    const QByteArray line = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
                            QByteArray(state.range(0), 'x') + "\"}}]}\n\n";
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < line.size(); at += 4096)
        pieces.append(line.mid(at, 4096));
    double cpu = 0;
    int rounds = 0;
    for (auto _ : state) {
        ServerSentEventReader reader;
        qsizetype received = 0;
        const double startCpu = threadMilliseconds();
        for (const QByteArray &piece : std::as_const(pieces))
            reader.feed(piece, [&received](const QByteArray &, const QByteArray &data) {
                received += data.size();
                return true;
            });
        cpu += threadMilliseconds() - startCpu;
        ++rounds;
        if (received != line.size() - 8)
            state.SkipWithError("event lost");
    }
    state.counters["cpu_ms"] = cpu / rounds;
}
BENCHMARK(BM_LongStreamLine)->Arg(32'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// With TAVREL_BENCH_TURN_LOG set: the interface thread's time in each
// outermost event that takes more than 50 us, to find what a turn holds.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (sendFrame.armed && event->type() == QEvent::UpdateRequest && receiver->isWidgetType() &&
            static_cast<QWidget *>(receiver)->isWindow()) {
            const int before = *sendFrame.paints;
            const bool result = timedNotify(receiver, event);
            if (*sendFrame.paints > before) {
                sendFrame.end = threadMilliseconds();
                sendFrame.armed = false;
                if (std::exchange(sendFrame.collecting, false))
                    TAVREL_STREAM_COLLECT();
                saveShot("send.png");
            }
            return result;
        }
        return timedNotify(receiver, event);
    }

private:
    bool timedNotify(QObject *receiver, QEvent *event)
    {
        if (turnShares.on && QThread::currentThread() == thread()) {
            if (turnShares.depth++ > 0) {
                const bool result = QApplication::notify(receiver, event);
                --turnShares.depth;
                return result;
            }
            turnShares.turnStart = threadMilliseconds();
            turnShares.turnKind = TurnShares::kindOf(receiver, event);
            const bool result = QApplication::notify(receiver, event);
            turnShares.spent[turnShares.turnKind] += threadMilliseconds() - turnShares.turnStart;
            --turnShares.depth;
            return result;
        }
        static const bool logging = qEnvironmentVariableIsSet("TAVREL_BENCH_TURN_LOG");
        // The interface thread's turns only: the server's and the network
        // threads' clocks are their own.
        if (!logging || m_depth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++m_depth;
        QByteArray name = receiver->metaObject()->className() + QByteArray(" ") + receiver->objectName().toUtf8();
        if (auto *timer = qobject_cast<QTimer *>(receiver))
            name += " interval " + QByteArray::number(timer->interval()) + (timer->isSingleShot() ? " once" : "");
        if (receiver->parent())
            name += QByteArray(" in ") + receiver->parent()->metaObject()->className() + " " +
                    receiver->parent()->objectName().toUtf8();
        const int type = int(event->type());
        const double start = threadMilliseconds();
        const bool result = QApplication::notify(receiver, event);
        const double spent = threadMilliseconds() - start;
        --m_depth;
        if (spent > 0.05)
            qInfo("turn %.3f %.3f %d %s", start, spent, type, name.constData());
        return result;
    }

    int m_depth = 0;
};

} // namespace

int main(int argc, char **argv)
{
    // Offscreen unless a display was chosen (QT_QPA_PLATFORM=xcb under Xvfb).
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
