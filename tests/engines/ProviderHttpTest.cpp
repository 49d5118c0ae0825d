#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Async.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QThread>

using Reply = LoopbackHttpServer::Reply;
using Reason = ProviderHttpError::Reason;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(ProviderHttpError::Reason)
Q_DECLARE_METATYPE(std::optional<std::chrono::milliseconds>)

// A failed comparison says which reason came instead.
namespace QTest {
template <>
char *toString(const std::optional<Reason> &reason)
{
    if (!reason)
        return qstrdup("no failure");
    switch (*reason) {
    case Reason::unreachable:
        return qstrdup("unreachable");
    case Reason::interrupted:
        return qstrdup("interrupted");
    case Reason::timedOut:
        return qstrdup("timedOut");
    case Reason::tooLarge:
        return qstrdup("tooLarge");
    }
    return qstrdup("?");
}
} // namespace QTest

namespace {

// How one exchange ended.
struct Exchanged {
    std::optional<ProviderReply> reply;
    std::optional<Reason> reason;
    QString message;
    bool cancelled = false;
};

Exchanged exchange(const QUrl &url, ProviderHttp::Options options, QByteArray verb = QByteArrayLiteral("GET"),
                   QByteArray body = {})
{
    auto run = [](QUrl address, ProviderHttp::Options settings, QByteArray method,
                  QByteArray payload) -> QCoro::Task<Exchanged> {
        Exchanged result;
        QNetworkRequest request(address);
        if (!payload.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        try {
            result.reply = co_await ProviderHttp::send(std::move(request), std::move(method), std::move(payload),
                                                       std::move(settings));
        } catch (const ProviderHttpError &error) {
            result.reason = error.reason();
            result.message = error.message();
        } catch (const CancellationError &) {
            result.cancelled = true;
        }
        co_return result;
    };
    return Async::waitFor(run(url, std::move(options), std::move(verb), std::move(body)));
}

// The threads of this process now.
QSet<QString> threadsNow()
{
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(tasks.begin(), tasks.end());
}

// A loopback server on a thread of its own: it keeps sending while the
// receiving thread is busy, and its sending wakes only its own thread.
struct ServerThread {
    QThread thread;
    LoopbackHttpServer *server = new LoopbackHttpServer;

    // Once its replies are set.
    void start()
    {
        server->moveToThread(&thread);
        thread.start();
    }
    ~ServerThread()
    {
        if (!thread.isRunning()) {
            delete server;
            return;
        }
        QMetaObject::invokeMethod(server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

ProviderHttp::Options options(std::chrono::milliseconds timeout = 5000ms)
{
    ProviderHttp::Options result;
    result.timeout = timeout;
    result.serviceName = QStringLiteral("Essai");
    return result;
}

} // namespace

class ProviderHttpTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }
    void piecesArriveWhileTheBodyStillComes_data();
    void piecesArriveWhileTheBodyStillComes();
    void stoppingEndsTheExchangeAndItsConnection();
    void refusedStatusBodyIsKeptWhole();
    void streamedBytesCountAgainstTheCap();
    void failureOfThePieceHandlerIsRethrown_data();
    void failureOfThePieceHandlerIsRethrown();
    void failuresSayWhy_data();
    void failuresSayWhy();
    void streamsTimeOutOnlyWhenSilent_data();
    void streamsTimeOutOnlyWhenSilent();
    void bodyOfUnknownSizeStopsAtTheCap_data();
    void bodyOfUnknownSizeStopsAtTheCap();
    void busyReceiverHoldsNoMoreThanTheCap();
    void deadlineEndsAnExchangeThatKeepsTalking_data();
    void deadlineEndsAnExchangeThatKeepsTalking();
    void requestReachesTheServerOnce_data();
    void requestReachesTheServerOnce();
    void bodyAtTheCapPassesOneByteMoreDoesNot_data();
    void bodyAtTheCapPassesOneByteMoreDoesNot();
    void readsHoldWhatArrived_data();
    void readsHoldWhatArrived();
    void pacedPiecesComeAtMostOncePerInterval_data();
    void pacedPiecesComeAtMostOncePerInterval();
    void pacedReadingKeepsUpWithAFastServer();
    void pacedStreamWakesTheCallerOncePerInterval();
    void requestsShareNothingButTheNetworkThread();
    void eachExchangeClosesItsConnectionWhateverTheServerKeeps();
};

// Streams read as they come and at a pace, which are read on another thread.
void ProviderHttpTest::piecesArriveWhileTheBodyStillComes_data()
{
    QTest::addColumn<int>("pace");
    QTest::newRow("as they come") << 0;
    QTest::newRow("paced") << 16;
}

void ProviderHttpTest::piecesArriveWhileTheBodyStillComes()
{
    QFETCH(int, pace);
    LoopbackHttpServer server;
    Reply reply = Reply::dripped({"un ", "deux ", "trois"}, 2);
    // The body never ends: only pieces handed over as they come can be seen.
    reply.stallAfterChunks = true;
    server.respond("GET", QStringLiteral("/flux"), reply);
    ProviderHttp::Options settings = options();
    if (pace > 0)
        settings.pieceInterval = std::chrono::milliseconds(pace);
    Cancellation cancellation;
    settings.token = cancellation.token();
    QByteArray seen;
    settings.onPiece = [&](const QByteArray &piece) {
        seen += piece;
        if (seen == "un deux trois")
            cancellation.cancel();
        return true;
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QVERIFY(result.cancelled);
    QCOMPARE(seen, QByteArray("un deux trois"));
    QTRY_COMPARE(server.openConnectionCount(), 0);
}

void ProviderHttpTest::stoppingEndsTheExchangeAndItsConnection()
{
    LoopbackHttpServer server;
    Reply reply = Reply::dripped({"un ", "deux ", "trois"}, 2);
    reply.stallAfterChunks = true;
    server.respond("GET", QStringLiteral("/flux"), reply);
    // A time-out far past the test's own: only the stop can end this.
    ProviderHttp::Options settings = options(600'000ms);
    QByteArray seen;
    settings.onPiece = [&](const QByteArray &piece) {
        seen += piece;
        return !seen.contains("deux");
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(result.reply->status, 200);
    QVERIFY(result.reply->body.isEmpty());
    QVERIFY(seen.startsWith("un deux"));
    QTRY_COMPARE(server.openConnectionCount(), 0);
}

void ProviderHttpTest::refusedStatusBodyIsKeptWhole()
{
    LoopbackHttpServer server;
    server.respond("GET", QStringLiteral("/flux"), [] {
        Reply reply = Reply::dripped({"{\"error\":", "\"non\"}"}, 2, "application/json");
        reply.status = 500;
        return reply;
    }());
    ProviderHttp::Options settings = options();
    int pieces = 0;
    settings.onPiece = [&](const QByteArray &) {
        ++pieces;
        return true;
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(result.reply->status, 500);
    QCOMPARE(result.reply->body, QByteArray("{\"error\":\"non\"}"));
    QCOMPARE(pieces, 0);
}

void ProviderHttpTest::streamedBytesCountAgainstTheCap()
{
    LoopbackHttpServer server;
    QList<QByteArray> chunks;
    for (int i = 0; i < 30; ++i)
        chunks << QByteArray(1000, 'a');
    server.respond("GET", QStringLiteral("/flux"), Reply::dripped(chunks, 2));
    ProviderHttp::Options settings = options();
    settings.maximumBytes = 10'000;
    qint64 handed = 0;
    settings.onPiece = [&](const QByteArray &piece) {
        handed += piece.size();
        return true;
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QCOMPARE(result.reason, std::optional<Reason>(Reason::tooLarge));
    QCOMPARE(result.message, QStringLiteral("La réponse de Essai est trop volumineuse."));
    QVERIFY(handed <= 10'000);
}

void ProviderHttpTest::failureOfThePieceHandlerIsRethrown_data()
{
    QTest::addColumn<int>("pace");
    QTest::newRow("as they come") << 0;
    QTest::newRow("paced") << 16;
}

void ProviderHttpTest::failureOfThePieceHandlerIsRethrown()
{
    QFETCH(int, pace);
    LoopbackHttpServer server;
    Reply reply = Reply::dripped({"un ", "deux "}, 2);
    reply.stallAfterChunks = true;
    server.respond("GET", QStringLiteral("/flux"), reply);
    ProviderHttp::Options settings = options(600'000ms);
    if (pace > 0)
        settings.pieceInterval = std::chrono::milliseconds(pace);
    settings.onPiece = [](const QByteArray &) -> bool { throw BridgeError(QStringLiteral("illisible")); };

    auto run = [](QUrl address, ProviderHttp::Options given) -> QCoro::Task<QString> {
        QNetworkRequest request(address);
        QByteArray verb = QByteArrayLiteral("GET");
        QByteArray noBody;
        try {
            co_await ProviderHttp::send(std::move(request), std::move(verb), std::move(noBody), std::move(given));
        } catch (const BridgeError &error) {
            co_return error.message();
        }
        co_return QString();
    };
    QCOMPARE(Async::waitFor(run(server.url(QStringLiteral("/flux")), settings)), QStringLiteral("illisible"));
    QTRY_COMPARE(server.openConnectionCount(), 0);
}

void ProviderHttpTest::failuresSayWhy_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing listens") << QStringLiteral("closed") << Reason::unreachable
                                     << QStringLiteral("Connexion indisponible.");
    QTest::newRow("cut mid-body") << QStringLiteral("cut") << Reason::interrupted
                                  << QStringLiteral("Connexion indisponible.");
    QTest::newRow("silent") << QStringLiteral("stalled") << Reason::timedOut
                            << QStringLiteral("Essai n’a pas répondu à temps.");
}

void ProviderHttpTest::failuresSayWhy()
{
    QFETCH(QString, kind);
    QFETCH(Reason, reason);
    QFETCH(QString, message);
    LoopbackHttpServer server;
    // Announced by its length. A chunked body cut between two chunks can end
    // as a whole one when the close comes with its last bytes (Qt's client
    // then sees no missing end): only the body's own end tells, as a stream's
    // last event does (see the local model's stream tests).
    Reply cut = Reply::dripped({"un ", "deux "}, 2);
    cut.dripChunked = false;
    cut.cutAfterChunks = true;
    server.respond("GET", QStringLiteral("/cut"), cut);
    server.respond("GET", QStringLiteral("/stalled"), Reply::stalled());
    QUrl url = server.url(QLatin1Char('/') + kind);
    if (kind == QLatin1String("closed")) {
        // A port that was just free: nothing listens there any more.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
    }

    // Only the silent server is meant to meet the deadline: on a busy machine
    // a short one would also end the other exchanges before their failure.
    const Exchanged result = exchange(url, options(kind == QLatin1String("stalled") ? 400ms : 60'000ms));

    QCOMPARE(result.reason, std::optional<Reason>(reason));
    QCOMPARE(result.message, message);
}

// A stream ends as timed out after a whole time-out without a byte, before
// its head or after some pieces, read as they come or at a pace; one that
// keeps talking runs past its time-out.
void ProviderHttpTest::streamsTimeOutOnlyWhenSilent_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("pace");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QByteArray>("seen");

    QByteArray all;
    for (int n = 0; n < 60; ++n)
        all += QByteArray::number(n) + ' ';
    QTest::newRow("silent from the start") << "stalled" << 0 << 400 << true << QByteArray();
    QTest::newRow("silent from the start, paced") << "stalled" << 16 << 400 << true << QByteArray();
    // Long enough that a starved server thread cannot look silent before
    // its two pieces (seen under the sanitizers on a loaded machine).
    QTest::newRow("silent after pieces") << "silent" << 0 << 3000 << true << QByteArray("un deux ");
    QTest::newRow("silent after pieces, paced") << "silent" << 16 << 3000 << true << QByteArray("un deux ");
    // 60 pieces 40 ms apart: 2.4 s of talk against a 1.5 s time-out.
    QTest::newRow("talking past the time-out") << "talking" << 0 << 1500 << false << all;
    QTest::newRow("talking past the time-out, paced") << "talking" << 16 << 1500 << false << all;
}

void ProviderHttpTest::streamsTimeOutOnlyWhenSilent()
{
    QFETCH(QString, server);
    QFETCH(int, pace);
    QFETCH(int, timeout);
    QFETCH(bool, timedOut);
    QFETCH(QByteArray, seen);
    LoopbackHttpServer loopback;
    Reply silent = Reply::dripped({"un ", "deux "}, 20);
    silent.stallAfterChunks = true;
    QList<QByteArray> pieces;
    for (int n = 0; n < 60; ++n)
        pieces.append(QByteArray::number(n) + ' ');
    loopback.respond("GET", QStringLiteral("/stalled"), Reply::stalled());
    loopback.respond("GET", QStringLiteral("/silent"), silent);
    loopback.respond("GET", QStringLiteral("/talking"), Reply::dripped(pieces, 40));
    ProviderHttp::Options settings = options(std::chrono::milliseconds(timeout));
    if (pace > 0)
        settings.pieceInterval = std::chrono::milliseconds(pace);
    QByteArray received;
    settings.onPiece = [&](const QByteArray &piece) {
        received += piece;
        return true;
    };

    const Exchanged result = exchange(loopback.url(QLatin1Char('/') + server), settings);

    if (timedOut) {
        QCOMPARE(result.reason, std::optional<Reason>(Reason::timedOut));
        QCOMPARE(result.message, QStringLiteral("Essai n’a pas répondu à temps."));
    } else {
        QVERIFY2(result.reply, qPrintable(result.message));
        QCOMPARE(result.reply->status, 200);
    }
    QCOMPARE(received, seen);
    QTRY_COMPARE(loopback.openConnectionCount(), 0);
}

void ProviderHttpTest::bodyOfUnknownSizeStopsAtTheCap_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::newRow("kept whole") << false;
    QTest::newRow("handed over in pieces") << true;
}

void ProviderHttpTest::bodyOfUnknownSizeStopsAtTheCap()
{
    QFETCH(bool, streamed);
    constexpr qint64 cap = 1'000'000;
    // Far more than the cap, and more than the loopback socket buffers and
    // the client's read buffer can hold between them.
    constexpr qint64 sent = 400'000'000;
    constexpr qint64 slack = 32'000'000;
    LoopbackHttpServer server;
    Reply reply = Reply::bodyOfSize(sent);
    reply.generatedChunked = true;
    server.respond("GET", QStringLiteral("/rapport"), reply);
    ProviderHttp::Options settings = options();
    settings.maximumBytes = cap;
    settings.tooLargeText = QStringLiteral("Rapport d’usage trop volumineux.");
    qint64 handed = 0;
    if (streamed) {
        settings.onPiece = [&](const QByteArray &piece) {
            handed += piece.size();
            return true;
        };
    }

    const Exchanged result = exchange(server.url(QStringLiteral("/rapport")), settings);

    QCOMPARE(result.reason, std::optional<Reason>(Reason::tooLarge));
    QCOMPARE(result.message, QStringLiteral("Rapport d’usage trop volumineux."));
    QVERIFY(handed <= cap);
    // The client hung up instead of draining the rest.
    QTRY_COMPARE(server.openConnectionCount(), 0);
    QVERIFY2(server.generatedBytesSent() < cap + slack, qPrintable(QString::number(server.generatedBytesSent())));
}

void ProviderHttpTest::busyReceiverHoldsNoMoreThanTheCap()
{
    // A cap well above what the first read brings, so that the receiver is
    // busy before it has seen the cap passed.
    constexpr qint64 cap = 50'000'000;
    constexpr qint64 slack = 32'000'000;
    // The server gets its own thread, so that it keeps sending while the
    // receiving thread is busy, as an interface thread drawing a window is.
    ServerThread serverThread;
    LoopbackHttpServer *server = serverThread.server;
    Reply reply = Reply::bodyOfSize(400'000'000);
    reply.generatedChunked = true;
    server->respond("GET", QStringLiteral("/rapport"), reply);
    const QUrl url = server->url(QStringLiteral("/rapport"));
    serverThread.start();
    // The receiver is kept busy on purpose: no progress deadline may end it first.
    ProviderHttp::Options settings = options(60'000ms);
    settings.maximumBytes = cap;
    bool busy = true;
    settings.onPiece = [&](const QByteArray &) {
        if (!busy)
            return true;
        busy = false;
        // Busy for a stretch, or until the server has sent what only an
        // unbounded read buffer could have taken in.
        QDeadlineTimer stretch(2000);
        while (server->generatedBytesSent() < cap + slack && !stretch.hasExpired())
            QThread::msleep(5);
        return true;
    };

    const Exchanged result = exchange(url, settings);

    QCOMPARE(result.reason, std::optional<Reason>(Reason::tooLarge));
    QVERIFY2(server->generatedBytesSent() < cap + slack, qPrintable(QString::number(server->generatedBytesSent())));
}

void ProviderHttpTest::deadlineEndsAnExchangeThatKeepsTalking_data()
{
    QTest::addColumn<std::optional<std::chrono::milliseconds>>("deadline");
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("none by default") << std::optional<std::chrono::milliseconds>() << false;
    QTest::newRow("long enough") << std::optional<std::chrono::milliseconds>(60'000ms) << false;
    QTest::newRow("passed while bytes still come")
        << std::optional<std::chrono::milliseconds>(150ms) << true;
}

void ProviderHttpTest::deadlineEndsAnExchangeThatKeepsTalking()
{
    using Deadline = std::optional<std::chrono::milliseconds>;
    QFETCH(Deadline, deadline);
    QFETCH(bool, timedOut);
    LoopbackHttpServer server;
    // Each piece comes well within the time-out, the whole takes longer than
    // the short deadline.
    QList<QByteArray> chunks;
    for (int i = 0; i < 12; ++i)
        chunks << QByteArray("goutte ");
    server.respond("GET", QStringLiteral("/lent"), Reply::dripped(chunks, 60));
    ProviderHttp::Options settings = options(30'000ms);
    QVERIFY(!settings.deadline);
    settings.deadline = deadline;

    const Exchanged result = exchange(server.url(QStringLiteral("/lent")), settings);

    if (timedOut) {
        QCOMPARE(result.reason, std::optional<Reason>(Reason::timedOut));
        QCOMPARE(result.message, QStringLiteral("Essai n’a pas répondu à temps."));
        QTRY_COMPARE(server.openConnectionCount(), 0);
    } else {
        QVERIFY2(result.reply, qPrintable(result.message));
        QCOMPARE(result.reply->body, QByteArray("goutte ").repeated(12));
    }
}

void ProviderHttpTest::requestReachesTheServerOnce_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<Reason>("reason");
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n";
    const struct {
        const char *name;
        QByteArray sent;
        Reason reason;
    } closings[] = {
        {"closed once the request is read", {}, Reason::unreachable},
        {"closed inside the head", "HTTP/1.1 200 OK\r\n", Reason::unreachable},
        {"closed after the head", head, Reason::interrupted},
        {"closed mid-body", head + "{\"choices\": [", Reason::interrupted},
    };
    for (const QByteArray verb : {QByteArrayLiteral("POST"), QByteArrayLiteral("GET")}) {
        for (const auto &closing : closings)
            QTest::addRow("%s, %s", verb.constData(), closing.name) << verb << closing.sent << closing.reason;
    }
}

// A provider that took a request has usually started on it (and billed it):
// a connection that closes before the whole reply came is a failure, never a
// reason to send the same request again.
void ProviderHttpTest::requestReachesTheServerOnce()
{
    QFETCH(QByteArray, verb);
    QFETCH(QByteArray, sent);
    QFETCH(Reason, reason);
    LoopbackHttpServer server;
    server.respond(verb, QStringLiteral("/v1/chat/completions"),
                   sent.isEmpty() ? Reply::closedWithoutReply() : Reply::rawBytes(sent));
    const QByteArray body = verb == "POST" ? QByteArrayLiteral("{\"model\":\"m\",\"stream\":false}") : QByteArray();

    const Exchanged result = exchange(server.url(QStringLiteral("/v1/chat/completions")), options(), verb, body);

    QCOMPARE(result.reason, std::optional<Reason>(reason));
    QCOMPARE(result.message, QStringLiteral("Connexion indisponible."));
    // Qt may open a second connection for a second attempt before it asks
    // for the body again; refused, that connection carries nothing. Every
    // connection is over before the count is read.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), 0, 60000);
    QCOMPARE(server.requestCount(), 1);
    const LoopbackHttpServer::RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, verb);
    QCOMPARE(request.body, body);
    QVERIFY(!request.chunkedBody);
    if (verb == "POST")
        QCOMPARE(request.header("content-length"), QByteArray::number(body.size()));
}

void ProviderHttpTest::bodyAtTheCapPassesOneByteMoreDoesNot_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("paced");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<qint64>("extra");
    for (const bool streamed : {false, true}) {
        for (const bool paced : {false, true}) {
            if (paced && !streamed)
                continue;
            for (const bool announced : {true, false}) {
                for (const qint64 extra : {0, 1})
                    QTest::addRow("%s, %s, %s",
                                  !streamed ? "kept whole"
                                  : paced   ? "handed over a frame at a time"
                                            : "handed over in pieces",
                                  announced ? "length announced" : "length unknown",
                                  extra == 0 ? "at the cap" : "one byte over")
                        << streamed << paced << announced << extra;
            }
        }
    }
}

void ProviderHttpTest::bodyAtTheCapPassesOneByteMoreDoesNot()
{
    QFETCH(bool, streamed);
    QFETCH(bool, paced);
    QFETCH(bool, announced);
    QFETCH(qint64, extra);
    constexpr qint64 cap = 300'000;
    LoopbackHttpServer server;
    Reply reply = Reply::bodyOfSize(cap + extra);
    reply.generatedChunked = !announced;
    server.respond("GET", QStringLiteral("/rapport"), reply);
    ProviderHttp::Options settings = options();
    settings.maximumBytes = cap;
    qint64 handed = 0;
    if (streamed) {
        settings.onPiece = [&](const QByteArray &piece) {
            handed += piece.size();
            return true;
        };
    }
    if (paced)
        settings.pieceInterval = 16ms;

    const Exchanged result = exchange(server.url(QStringLiteral("/rapport")), settings);

    if (extra > 0) {
        QCOMPARE(result.reason, std::optional<Reason>(Reason::tooLarge));
        QVERIFY(handed <= cap);
        return;
    }
    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(result.reply->status, 200);
    QCOMPARE(streamed ? handed : qint64(result.reply->body.size()), cap);
    if (!streamed)
        QCOMPARE(result.reply->body, QByteArray(cap, 'x'));
}

void ProviderHttpTest::readsHoldWhatArrived_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::newRow("kept whole") << false;
    QTest::newRow("handed over in pieces") << true;
}

// A read takes what has arrived: with the default cap of 20 MB, a piece of a
// few bytes must not come in a buffer sized for the rest of the cap, which
// an answer would otherwise pay at every piece and keep as its body.
void ProviderHttpTest::readsHoldWhatArrived()
{
    QFETCH(bool, streamed);
    LoopbackHttpServer server;
    QList<QByteArray> events;
    for (int i = 0; i < 20; ++i)
        events << "data: {\"content\": \"mot " + QByteArray::number(i) + "\"}\n\n";
    server.respond("GET", QStringLiteral("/flux"), Reply::dripped(events, 2, "text/event-stream"));
    ProviderHttp::Options settings = options();
    QCOMPARE(settings.maximumBytes, ProviderHttp::defaultMaximumBytes);
    QByteArray seen;
    qsizetype pieces = 0;
    qsizetype largestHold = 0;
    if (streamed) {
        settings.onPiece = [&](const QByteArray &piece) {
            ++pieces;
            seen += piece;
            largestHold = std::max(largestHold, piece.capacity() - piece.size());
            return true;
        };
    }

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QVERIFY2(result.reply, qPrintable(result.message));
    const QByteArray whole = events.join();
    if (streamed) {
        QCOMPARE(seen, whole);
        QVERIFY(pieces > 0);
    } else {
        QCOMPARE(result.reply->body, whole);
        largestHold = result.reply->body.capacity() - result.reply->body.size();
    }
    // Room to grow is fine; room for the rest of the cap is not.
    QVERIFY2(largestHold <= std::max<qsizetype>(whole.size(), 4096), qPrintable(QString::number(largestHold)));
}

void ProviderHttpTest::pacedPiecesComeAtMostOncePerInterval_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("to the end") << false;
    QTest::newRow("stopped by the reader") << true;
}

// A stream read at a display's pace: pieces sent every few milliseconds are
// handed over together, never two within the interval, all of them and in
// order; the end is read as soon as it comes, and a stop still ends the
// exchange and its connection.
void ProviderHttpTest::pacedPiecesComeAtMostOncePerInterval()
{
    QFETCH(bool, stop);
    constexpr auto interval = 80ms;
    LoopbackHttpServer server;
    QList<QByteArray> events;
    for (int i = 0; i < 40; ++i)
        events << "data: {\"content\": \"mot " + QByteArray::number(i) + "\"}\n\n";
    Reply reply = Reply::dripped(events, 5, "text/event-stream");
    // Stopped, the stream stays open: only the stop can end the exchange.
    reply.stallAfterChunks = stop;
    server.respond("GET", QStringLiteral("/flux"), reply);
    ProviderHttp::Options settings = options(stop ? 600'000ms : 5000ms);
    settings.pieceInterval = interval;
    QByteArray seen;
    QList<qint64> handedAt;
    QElapsedTimer clock;
    clock.start();
    settings.onPiece = [&](const QByteArray &piece) {
        handedAt << clock.elapsed();
        seen += piece;
        return !(stop && seen.contains("mot 20"));
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/flux")), settings);

    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(result.reply->status, 200);
    const QByteArray whole = events.join();
    if (stop) {
        QVERIFY(seen.contains("mot 20"));
        QVERIFY(whole.startsWith(seen));
        QTRY_COMPARE(server.openConnectionCount(), 0);
    } else {
        QCOMPARE(seen, whole);
    }
    // The last piece may be the end, read at once; a timer may fire a little
    // early, never by more than a twentieth.
    for (qsizetype i = 1; i + 1 < handedAt.size(); ++i)
        QVERIFY2(handedAt.at(i) - handedAt.at(i - 1) >= interval.count() * 19 / 20,
                 qPrintable(QStringLiteral("pieces %1 and %2 came %3 ms apart")
                                .arg(i - 1)
                                .arg(i)
                                .arg(handedAt.at(i) - handedAt.at(i - 1))));
}

// A pace far longer than the whole exchange: a server faster than the pace
// fills the read buffer, which is then read at once instead of waiting for
// the pace (and the progress time-out) while the server is held back.
void ProviderHttpTest::pacedReadingKeepsUpWithAFastServer()
{
    constexpr qint64 size = 3'000'000;
    LoopbackHttpServer server;
    Reply reply = Reply::bodyOfSize(size);
    reply.generatedChunked = true;
    server.respond("GET", QStringLiteral("/rapport"), reply);
    ProviderHttp::Options settings = options(30'000ms);
    settings.pieceInterval = 600'000ms;
    qint64 handed = 0;
    settings.onPiece = [&](const QByteArray &piece) {
        handed += piece.size();
        return true;
    };

    const Exchanged result = exchange(server.url(QStringLiteral("/rapport")), settings);

    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(result.reply->status, 200);
    QCOMPARE(handed, size);
}

// A stream read at a pace wakes the caller's thread about once per
// interval, however often the server sends: a thread that draws a window
// is not woken for pieces it will only show at the next frame.
void ProviderHttpTest::pacedStreamWakesTheCallerOncePerInterval()
{
    constexpr auto interval = 50ms;
    ServerThread serverThread;
    QList<QByteArray> events;
    for (int i = 0; i < 150; ++i)
        events << "data: {\"content\": \"mot " + QByteArray::number(i) + "\"}\n\n";
    serverThread.server->respond("GET", QStringLiteral("/flux"), Reply::dripped(events, 2, "text/event-stream"));
    const QUrl url = serverThread.server->url(QStringLiteral("/flux"));
    serverThread.start();
    ProviderHttp::Options settings = options();
    settings.pieceInterval = interval;
    QByteArray seen;
    settings.onPiece = [&](const QByteArray &piece) {
        seen += piece;
        return true;
    };
    // What wakes this thread: calls posted to it, and its timers.
    struct Wakes : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::MetaCall || event->type() == QEvent::Timer)
                ++count;
            return false;
        }
    } wakes;
    QCoreApplication::instance()->installEventFilter(&wakes);
    auto uninstall = qScopeGuard([&] { QCoreApplication::instance()->removeEventFilter(&wakes); });
    QElapsedTimer clock;
    clock.start();

    const Exchanged result = exchange(url, settings);

    const qint64 elapsed = clock.elapsed();
    QVERIFY2(result.reply, qPrintable(result.message));
    QCOMPARE(seen, events.join());
    // One a pace, the end, and a few to start.
    const qint64 allowed = elapsed / interval.count() + 8;
    QVERIFY2(wakes.count <= allowed, qPrintable(QStringLiteral("%1 wakes for %2 pieces in %3 ms")
                                                    .arg(wakes.count)
                                                    .arg(events.size())
                                                    .arg(elapsed)));
}

// A request that is not streamed starts no thread of its own (starting one,
// and waiting for its end, cost the interface thread more than a small
// exchange), and what requests share stops there: each goes on a connection
// of its own, closed once answered, and no cookie passes from one reply to a
// later request.
void ProviderHttpTest::requestsShareNothingButTheNetworkThread()
{
    LoopbackHttpServer server;
    QList<QSet<QString>> threadsAtTheServer;
    server.on("", QStringLiteral("/v1/models"), [&threadsAtTheServer](const LoopbackHttpServer::RecordedRequest &) {
        threadsAtTheServer.append(threadsNow());
        return Reply::json(200, QJsonObject{{"data", QJsonArray{}}})
            .withHeader("Set-Cookie", "session=1; Path=/")
            .withHeader("Set-Cookie2", "other=2");
    });
    const QList<QByteArray> verbs{"GET", "POST", "GET", "POST"};
    for (const QByteArray &verb : verbs) {
        const QByteArray body = verb == "POST" ? QByteArrayLiteral("{\"n\":1}") : QByteArray();
        const Exchanged result = exchange(server.url(QStringLiteral("/v1/models")), options(), verb, body);
        QVERIFY2(result.reply, qPrintable(result.message));
        QCOMPARE(result.reply->status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), 0, 20000);
    }
    QCOMPARE(server.requestCount(), verbs.size());
    QSet<int> connections;
    for (const LoopbackHttpServer::RecordedRequest &request : server.requests()) {
        connections.insert(request.connectionId);
        QVERIFY2(!request.hasHeader("cookie"), request.header("cookie").constData());
    }
    QCOMPARE(connections.size(), verbs.size());
    // The first request may start the thread that the later ones use.
    for (qsizetype at = 2; at < threadsAtTheServer.size(); ++at) {
        const QSet<QString> started = threadsAtTheServer.at(at) - threadsAtTheServer.at(1);
        QVERIFY2(started.isEmpty(), qPrintable(QStringLiteral("request %1 started threads %2")
                                                   .arg(at + 1)
                                                   .arg(QStringList(started.begin(), started.end()).join(u' '))));
    }
}

// A server or proxy may keep a connection open although the request asked
// to close it, and drop it once idle: a later request sent on it is lost,
// and never sent twice. Each exchange closes its connection itself.
void ProviderHttpTest::eachExchangeClosesItsConnectionWhateverTheServerKeeps()
{
    LoopbackHttpServer server;
    server.setKeepsConnectionsDespiteClose(true);
    server.respond("", QStringLiteral("/v1/chat/completions"), Reply::json(200, QJsonObject{{"id", "r"}}));
    const QList<QByteArray> verbs{"GET", "POST", "POST", "GET", "GET", "POST"};
    for (qsizetype round = 0; round < verbs.size(); ++round) {
        const QByteArray &verb = verbs.at(round);
        const QByteArray body = verb == "POST" ? QByteArrayLiteral("{\"model\":\"m\"}") : QByteArray();
        const Exchanged result = exchange(server.url(QStringLiteral("/v1/chat/completions")), options(), verb, body);
        QVERIFY2(
            result.reply,
            qPrintable(
                QStringLiteral("exchange %1 (%2): %3").arg(round + 1).arg(QString::fromLatin1(verb), result.message)));
        QCOMPARE(result.reply->status, 200);
    }
    QCOMPARE(server.droppedRequestCount(), 0);
    QCOMPARE(server.requestCount(), verbs.size());
    QSet<int> connections;
    for (const LoopbackHttpServer::RecordedRequest &request : server.requests())
        connections.insert(request.connectionId);
    QCOMPARE(connections.size(), verbs.size());
    // Nothing is left open either.
    QTRY_COMPARE_WITH_TIMEOUT(server.openConnectionCount(), 0, 20000);
}

QTEST_GUILESS_MAIN(ProviderHttpTest)
#include "ProviderHttpTest.moc"
