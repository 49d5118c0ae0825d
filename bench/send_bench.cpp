// Pressing Enter as the window does with its defaults: an Auto conversation,
// the keyword memory on, the local model as the only engine, a library of
// 1,000 conversations of 20 messages (20,000 messages) and a question that
// shares its words with every one of them; and a small library of 90
// conversations (1,800 messages). Measures the interface thread's
// processor time from the send to the moment the chat request reaches the
// model server (a llama.cpp-like server on its own thread): everything the
// send makes that thread do before the answer can begin (the memory, the
// engine choice, the counts, the request's writing, the saves).
//
// BM_SendInAuto/<conversations>/<huge>: huge = 1 adds one earlier answer of
// 32 MB that holds the question's words.
//
// Each round sends one new question in the same conversation and waits for
// its answer to end. The first round of a process is the cold one (nothing
// indexed or folded yet, as at the first question after a start), given as
// cold_ms; the later ones are warm, given as warm_median_ms and warm_max_ms.
// The send() call alone is given apart (send_call_median_ms).

#include "Tavrel/library/Library.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/store/AssistantStore.h"
#include "bench/support/BenchConversations.h"
#include "bench/support/BenchMain.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <vector>

namespace {

double threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// /props, /tokenize (a token per four bytes) and a short streamed answer,
// answered on the server's own thread.
class ModelServer : public QObject {
public:
    std::atomic<int> chats{0};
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
        m_buffers.remove(socket);
        const auto reply = [socket](const QByteArray &type, const QByteArray &bytes) {
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes);
            socket->disconnectFromHost();
        };
        if (target.startsWith("/props"))
            return reply("application/json", R"({"default_generation_settings":{"n_ctx":16384}})");
        if (target.startsWith("/tokenize")) {
            const qsizetype content = QJsonDocument::fromJson(body).object().value("content").toString().size();
            QJsonArray tokens;
            for (qsizetype n = std::max<qsizetype>(1, content / 4); n > 0; --n)
                tokens.append(1);
            return reply("application/json",
                         QJsonDocument(QJsonObject{{"tokens", tokens}}).toJson(QJsonDocument::Compact));
        }
        ++chats;
        // Wakes the interface thread, which waits for events.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        reply("text/event-stream",
              "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Oui.\"},\"finish_reason\":null}]}\n\n"
              "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
              "\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":1}}\n\ndata: [DONE]\n\n");
    }

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

struct Server {
    QThread thread;
    ModelServer *server = new ModelServer;

    Server()
    {
        thread.start();
        server->moveToThread(&thread);
        QMetaObject::invokeMethod(
            server, [this] { server->listen(); }, Qt::BlockingQueuedConnection);
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:" + QByteArray::number(server->port.load()));
    }
    ~Server()
    {
        QMetaObject::invokeMethod(
            server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

constexpr int messagesEach = 20;

// The library, written where the store reads it; the sending conversation
// (Auto, on nothing yet) first.
Conversation writeLibrary(const QString &folder, int conversationCount, bool hugeAnswer)
{
    Library library = BenchConversations::library(conversationCount, messagesEach);
    Conversation sending;
    sending.title = QStringLiteral("Question du jour");
    sending.automaticEngine = true;
    sending.updated = 5000;
    library.conversations.prepend(sending);
    if (hugeAnswer) {
        Conversation earlier = BenchConversations::numbered(conversationCount, 2);
        QString text = QStringLiteral("Une réponse sur les accents de la conversation. ");
        text.reserve(32'000'000);
        while (text.size() < 32'000'000)
            text += QStringLiteral("Des phrases encore, des chiffres 12345, sans fin. ");
        earlier.messages.last().text = text;
        library.conversations.append(earlier);
    }
    AtomicFile::ensureFolder(folder);
    AtomicFile::write(folder + QStringLiteral("/library.json"), library.encode());
    return sending;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

void BM_SendInAuto(benchmark::State &state)
{
    const int conversationCount = int(state.range(0));
    const bool hugeAnswer = state.range(1) != 0;
    QTemporaryDir root;
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
    Preferences::resetStandard();
    Preferences::standard().update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                               {QStringLiteral("interfaceVersion"), 4},
                                               {QStringLiteral("appleGuardrailsVersion"), 1}});
    Server server;
    const QString folder = root.path() + QStringLiteral("/data/Zefra");
    const Conversation sending = writeLibrary(folder, conversationCount, hugeAnswer);

    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    AssistantStore::Environment environment;
    environment.storageFolder = folder;
    environment.availability = &availability;
    environment.wakeLock = &wakeLock;
    environment.credentials = [](AIEngine) { return false; };
    AssistantStore store(environment);
    while (store.loading() || store.conversations().size() < conversationCount)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    store.setUseMemory(true);
    store.setComputerActions(false);
    store.select(sending.id);

    std::vector<double> toRequest;
    std::vector<double> calls;
    int asked = 0;
    for (auto _ : state) {
        store.setDraft(QStringLiteral("Résume encore la conversation sur les accents, question %1").arg(++asked));
        const int chatsBefore = server.server->chats.load();
        const double start = threadMilliseconds();
        store.send();
        calls.push_back(threadMilliseconds() - start);
        while (server.server->chats.load() == chatsBefore && !store.runningIDs().isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        toRequest.push_back(threadMilliseconds() - start);
        if (server.server->chats.load() == chatsBefore) {
            state.SkipWithError("the question never reached the model");
            break;
        }
        while (!store.runningIDs().isEmpty())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        state.SetIterationTime(toRequest.back() / 1000.0);
    }
    state.counters["cold_ms"] = toRequest.front();
    const std::vector<double> warm(toRequest.begin() + 1, toRequest.end());
    state.counters["warm_median_ms"] = median(warm);
    state.counters["warm_max_ms"] = warm.empty() ? 0 : *std::max_element(warm.begin(), warm.end());
    state.counters["send_call_median_ms"] = median(calls);
    // The memory was there: the answers are labelled with it.
    bool remembered = false;
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.id == sending.id)
            remembered = !conversation.memoryTitles.value_or(QStringList()).isEmpty();
    }
    if (!remembered)
        state.SkipWithError("the keyword memory found nothing");
}
BENCHMARK(BM_SendInAuto)->Args({1000, 0})->Args({1000, 1})->Args({90, 0})->Args({90, 1})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(12);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    return runBenchmarksInFrench(argc, argv);
}
