/*
 * Exercises the scripted HTTP server used by other tests, with Qt's network client where ordinary
 * requests suffice and with a plain QTcpSocket where exact bytes matter. A test registers replies
 * or handlers, sends requests and then compares both sides: what the client received and what the
 * server recorded. Server and client share one thread, so nothing moves unless the event loop
 * runs; waits therefore go through QSignalSpy, QTest::qWaitFor or QTRY macros. Each test makes its
 * own servers and gets a new network manager, which keeps connection counts and ids predictable.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using Reply = LoopbackHttpServer::Reply;
using RecordedRequest = LoopbackHttpServer::RecordedRequest;

namespace {

// A real event loop rather than QTRY: QTRY sleeps between rounds, which makes
// a 20 MB transfer take seconds instead of milliseconds.
bool finished(QNetworkReply *reply, int timeoutMs = 10000)
{
    // A reply that has already finished does not emit the signal again, so waiting for it would
    // use up the whole time-out.
    if (reply->isFinished())
        return true;
    QSignalSpy spy(reply, &QNetworkReply::finished);
    return spy.wait(timeoutMs);
}

int statusOf(QNetworkReply *reply)
{
    // A reply that failed before a status line arrived has no such attribute, and toInt() then
    // gives 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Writes bytes in pieces, waiting until the server has read each piece before
// sending the next, so the pieces really arrive in separate reads.
void writeInPieces(QTcpSocket &socket, const LoopbackHttpServer &server, const QByteArray &bytes, int pieceSize)
{
    // Counting starts from what the server has already read, so earlier traffic on it does not
    // disturb the sums.
    const qint64 start = server.bytesReceived();
    for (qsizetype offset = 0; offset < bytes.size(); offset += pieceSize) {
        const QByteArray piece = bytes.mid(offset, pieceSize);
        socket.write(piece);
        socket.flush();
        // With pieces of 7 bytes and a start of 0, the loop waits for 7, then 14, and so on. The
        // last piece may be shorter, hence piece.size() and not pieceSize.
        const qint64 expected = start + offset + piece.size();
        // The wait runs the event loop, which is what lets the server read. On a time-out QVERIFY
        // leaves this helper only, and the calling test goes on to its own checks.
        QVERIFY(QTest::qWaitFor([&] { return server.bytesReceived() >= expected; }, 5000));
    }
}

} // namespace

class LoopbackHttpServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // init() runs before each test function and each data row. A new manager has no kept-alive
    // connections, so the first request of a test opens connection 1.
    void init() { m_network = std::make_unique<QNetworkAccessManager>(); }
    void cleanup() { m_network.reset(); }

    void scriptedJsonReplyAndRecordedRequest()
    {
        LoopbackHttpServer server;
        QVERIFY(server.isListening());
        QVERIFY(server.port() > 0);
        QCOMPARE(server.baseUrl().toString(), QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
        // The script names the bare path, while the request below adds a query: the query plays no
        // part in the match.
        server.respond("GET", "/v1/models",
                       Reply::json(200, QJsonObject{{"data", QJsonArray{QJsonObject{{"id", "m1"}}}}})
                           .withHeader("request-id", "req_1"));
        // The spy must exist before the request is sent, or the signal would be missed.
        QSignalSpy received(&server, &LoopbackHttpServer::requestReceived);

        QNetworkRequest request(server.url("/v1/models?limit=2&after=a%20b"));
        request.setRawHeader("x-api-key", "secret");
        request.setRawHeader("Anthropic-Version", "2023-06-01");
        std::unique_ptr<QNetworkReply> reply(m_network->get(request));
        QVERIFY(finished(reply.get()));

        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(statusOf(reply.get()), 200);
        QCOMPARE(reply->rawHeader("request-id"), QByteArray("req_1"));
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
        QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object()["data"].toArray().first()["id"].toString(),
                 QStringLiteral("m1"));

        QCOMPARE(received.count(), 1);
        QCOMPARE(received.first().first().value<RecordedRequest>().path, QStringLiteral("/v1/models"));
        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest recorded = server.lastRequest();
        // Requests are numbered from 0 in order of arrival.
        QCOMPARE(recorded.index, 0);
        QCOMPARE(recorded.method, QByteArray("GET"));
        QCOMPARE(recorded.path, QStringLiteral("/v1/models"));
        // The target keeps the bytes as sent, with %20 in place, while path drops the query and
        // queryItem() decodes it to "a b".
        QCOMPARE(recorded.target, QByteArray("/v1/models?limit=2&after=a%20b"));
        QCOMPARE(recorded.queryItem(QStringLiteral("limit")), QStringLiteral("2"));
        QCOMPARE(recorded.queryItem(QStringLiteral("after")), QStringLiteral("a b"));
        QCOMPARE(recorded.version, QByteArray("HTTP/1.1"));
        // Sent in lower case and asked for in upper case: header names are compared without regard
        // to case, as HTTP requires.
        QCOMPARE(recorded.header("X-API-KEY"), QByteArray("secret"));
        QCOMPARE(recorded.header("anthropic-version"), QByteArray("2023-06-01"));
        QVERIFY(!recorded.hasHeader("authorization"));
        // Tells a request answered by a registered reply from one that got the default 404.
        QVERIFY(recorded.scripted);
        QVERIFY(recorded.body.isEmpty());
    }

    // An exact path beats a prefix, and a longer prefix beats a shorter one, whatever the order of
    // registration. routing() registers the shortest prefix first, so a search that stopped at the
    // first match would fail here.
    void routing_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("scripted");

        QTest::newRow("exact beats prefix")
            << QByteArray("GET") << "/v1beta/models/list" << 200 << QByteArray("exact") << true;
        QTest::newRow("longer prefix") << QByteArray("GET") << "/v1beta/models/g:generate" << 200
                                       << QByteArray("models") << true;
        QTest::newRow("shorter prefix") << QByteArray("GET") << "/v1beta/files" << 200 << QByteArray("v1beta") << true;
        QTest::newRow("query ignored") << QByteArray("GET") << "/v1beta/models/list?pageToken=x" << 200
                                       << QByteArray("exact") << true;
        QTest::newRow("any method") << QByteArray("DELETE") << "/any" << 202 << QByteArray("any") << true;
        // The path is scripted for GET alone. Another method gets the same 404 as an unknown path,
        // not a 405.
        QTest::newRow("other method") << QByteArray("POST") << "/v1beta/models/list" << 404 << QByteArray() << false;
        QTest::newRow("unscripted") << QByteArray("GET") << "/nothing" << 404 << QByteArray() << false;
        // %C3%A9 is the UTF-8 form of é. The handler returns the decoded item, so the body shows
        // that the query was decoded as UTF-8.
        QTest::newRow("handler sees query")
            << QByteArray("GET") << "/echo?q=caf%C3%A9" << 200 << QByteArray("café") << true;
    }

    void routing()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, scripted);

        LoopbackHttpServer server;
        server.respond("GET", "/v1beta/*", Reply::text(200, "v1beta"));
        server.respond("GET", "/v1beta/models/*", Reply::text(200, "models"));
        server.respond("GET", "/v1beta/models/list", Reply::text(200, "wrong"));
        server.respond("GET", "/v1beta/models/list", Reply::text(200, "exact")); // replaces the one above
        server.respond("*", "/any", Reply::text(202, "any"));
        // A handler is called with the recorded request and builds the reply from it, where
        // respond() holds a fixed one.
        server.on("GET", "/echo", [](const RecordedRequest &request) {
            return Reply::text(200, request.queryItem(QStringLiteral("q")).toUtf8());
        });

        std::unique_ptr<QNetworkReply> reply(m_network->sendCustomRequest(QNetworkRequest(server.url(path)), method));
        QVERIFY(finished(reply.get()));
        QCOMPARE(statusOf(reply.get()), status);
        // The 404 rows give no body, which here means that the body is not compared.
        if (!body.isEmpty())
            QCOMPARE(reply->readAll(), body);
        QCOMPARE(server.lastRequest().scripted, scripted);
        QCOMPARE(server.lastRequest().method, method);
    }

    void queuedPagesThenFallback()
    {
        LoopbackHttpServer server;
        // Queued replies are used up one per request, in order. The delay on the second must not
        // change that order.
        server.enqueue("GET", "/v1/models",
                       {Reply::json(200, QJsonObject{{"page", 1}}),
                        Reply::json(200, QJsonObject{{"page", 2}}).withDelay(30),
                        Reply::json(200, QJsonObject{{"page", 3}})});

        QList<int> pages;
        for (int i = 0; i < 4; ++i) {
            std::unique_ptr<QNetworkReply> reply(m_network->get(QNetworkRequest(server.url("/v1/models"))));
            // Each request is finished before the next is sent. Requests in flight together could
            // use several connections, and the count of one below would not hold.
            QVERIFY(finished(reply.get()));
            // A failed status goes into the list as a negative number, so the 404 after the third
            // page shows as -404 and cannot be taken for a page number.
            pages.append(statusOf(reply.get()) == 200
                             ? QJsonDocument::fromJson(reply->readAll()).object()["page"].toInt()
                             : -statusOf(reply.get()));
        }
        QCOMPARE(pages, (QList<int>{1, 2, 3, -404}));

        // A standing reply takes over once a later queue runs dry.
        server.respond("GET", "/v1/models", Reply::text(200, "standing"));
        // The queued reply goes first although a standing one exists for the same path; the
        // standing one answers the request after it.
        server.enqueue("GET", "/v1/models", Reply::text(200, "queued"));
        QByteArrayList bodies;
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<QNetworkReply> reply(m_network->get(QNetworkRequest(server.url("/v1/models"))));
            QVERIFY(finished(reply.get()));
            bodies.append(reply->readAll());
        }
        QCOMPARE(bodies, (QByteArrayList{"queued", "standing"}));
        // Four requests from the first loop and two from the second.
        QCOMPARE(server.requestsTo(QStringLiteral("/v1/models")).size(), 6);
        // Sequential requests share one keep-alive connection.
        QCOMPARE(server.connectionCount(), 1);
        // Index 5 is the sixth request. Connection ids count from 1, unlike request indexes.
        QCOMPARE(server.request(5).connectionId, 1);
    }

    void requestBodies_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("content-length") << false;
        QTest::newRow("chunked upload") << true;
    }

    void requestBodies()
    {
        QFETCH(bool, chunked);
        LoopbackHttpServer server;
        server.respond("POST", "/v1/messages", Reply::json(200, QJsonObject{{"ok", true}}));

        const QJsonObject payload{{"model", "claude"},
                                  {"messages", QJsonArray{QJsonObject{{"role", "user"}, {"content", "é"}}}}};
        // The é takes two bytes in UTF-8, so a length counted in characters would be one too
        // small.
        const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
        if (chunked) {
            // Qt's client buffers uploads of unknown size and sends a length, so
            // the chunked form is written by hand, as curl or Python would send it.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, server.port());
            QVERIFY(socket.waitForConnected(5000));
            // Chunk sizes are written in hexadecimal. The payload is 62 bytes: the first chunk of
            // 10 is announced as "a", the remaining 52 as "34", and the chunk of size 0 ends the
            // body.
            socket.write("POST /v1/messages HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" +
                         QByteArray::number(10, 16) + "\r\n" + bytes.left(10) + "\r\n" +
                         QByteArray::number(bytes.size() - 10, 16) + "\r\n" + bytes.mid(10) + "\r\n0\r\n\r\n");
            QByteArray answer;
            QVERIFY(QTest::qWaitFor(
                [&] {
                    // The connection stays open after the reply, so the end of the expected body
                    // is the signal to stop, not a disconnect. Bytes are gathered over several
                    // rounds because the answer may come in parts.
                    answer += socket.readAll();
                    return answer.endsWith("{\"ok\":true}");
                },
                5000));
            QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
        } else {
            QNetworkRequest request(server.url("/v1/messages"));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            std::unique_ptr<QNetworkReply> reply(m_network->post(request, bytes));
            QVERIFY(finished(reply.get()));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            QCOMPARE(server.lastRequest().header("content-length"), QByteArray::number(bytes.size()));
        }

        QCOMPARE(server.requestCount(), 1);
        const RecordedRequest recorded = server.lastRequest();
        QCOMPARE(recorded.method, QByteArray("POST"));
        QCOMPARE(recorded.chunkedBody, chunked);
        QCOMPARE(recorded.header("content-type"), QByteArray("application/json"));
        // The recorded body is the payload alone, with the chunk sizes and line ends removed, so
        // both rows compare with the same bytes.
        QCOMPARE(recorded.body, bytes);
        QCOMPARE(recorded.json(), payload);
    }

    // One byte at a time puts a break at each possible place, such as between \r and \n or inside
    // a chunk size. Seven bytes cut across lines, and 4096 exceeds the whole input, so the three
    // requests are written at once.
    void rawRequestsSplitAcrossPackets_data()
    {
        QTest::addColumn<int>("pieceSize");
        QTest::newRow("one byte") << 1;
        QTest::newRow("seven bytes") << 7;
        QTest::newRow("whole") << 4096;
    }

    void rawRequestsSplitAcrossPackets()
    {
        QFETCH(int, pieceSize);
        LoopbackHttpServer server;
        // Echoes method, path and body, so the answer shows which request each reply belongs to.
        server.on("*", "/*", [](const RecordedRequest &request) {
            return Reply::text(200, request.method + ' ' + request.path.toUtf8() + ' ' + request.body);
        });

        // Three pipelined requests on one connection: Content-Length, chunked with
        // an extension and a trailer, and bare line feeds.
        const QByteArray bytes = "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                                 "PUT /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"
                                 "GET /c HTTP/1.1\nHost: h\nConnection: close\n\n";
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        writeInPieces(socket, server, bytes, pieceSize);

        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                // The third request asks for the connection to be closed, so the disconnect marks
                // the end of the three replies.
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        // Picks up bytes that were still buffered when the state changed.
        answer += socket.readAll();

        QCOMPARE(server.requestCount(), 3);
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(server.request(0).body, QByteArray("hello"));
        QCOMPARE(server.request(0).rawQuery, QStringLiteral("x=1"));
        // The chunks of 3 and hexadecimal A = 10 bytes are joined to 13. The extension "ext=1" and
        // the trailer must not end up in the body.
        QCOMPARE(server.request(1).body, QByteArray("abc0123456789"));
        QVERIFY(server.request(1).chunkedBody);
        QCOMPARE(server.request(2).path, QStringLiteral("/c"));
        QCOMPARE(answer.count("HTTP/1.1 200 OK\r\n"), 3);
        QVERIFY(answer.contains("POST /a hello"));
        QVERIFY(answer.contains("PUT /b abc0123456789"));
        // GET /c has no body, so the echo ends with the space before it. Being last also shows
        // that the replies kept the order of the requests.
        QVERIFY(answer.endsWith("GET /c "));
        QVERIFY(answer.contains("Connection: close\r\n"));
    }

    void expectContinueAndMalformedRequests()
    {
        LoopbackHttpServer server;
        server.respond("POST", "/upload", Reply::text(201, "stored"));

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        // Sends the head alone. A client that expects 100-continue holds back its body until the
        // server agrees, so the server must answer before the four bytes exist.
        socket.write("POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return answer.contains("\r\n\r\n");
            },
            5000));
        QCOMPARE(answer, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
        // The request counts once its body is complete, not when its head has been read.
        QCOMPARE(server.requestCount(), 0);
        socket.write("data");
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return answer.endsWith("stored");
            },
            5000));
        // Uses contains() because answer still starts with the 100 Continue from before.
        QVERIFY(answer.contains("HTTP/1.1 201 Created\r\n"));
        QCOMPARE(server.lastRequest().body, QByteArray("data"));

        // A request line the server cannot read is refused and the connection closed.
        socket.write("NONSENSE\r\n\r\n");
        // Nothing has been read since the write above, so this drops just the earlier replies and
        // leaves the refusal to be checked from its first byte.
        answer.clear();
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        answer += socket.readAll();
        QVERIFY(answer.startsWith("HTTP/1.1 400 Bad Request\r\n"));
        // The refused line is not recorded: the count still stands at the upload.
        QCOMPARE(server.requestCount(), 1);
    }

    void headGetsHeadersOnly()
    {
        LoopbackHttpServer server;
        server.respond("HEAD", "/file", Reply::text(200, "twelve bytes"));
        server.respond("GET", "/after", Reply::text(200, "next"));

        std::unique_ptr<QNetworkReply> head(m_network->head(QNetworkRequest(server.url("/file"))));
        QVERIFY(finished(head.get()));
        QCOMPARE(head->error(), QNetworkReply::NoError);
        // The length is that of the body a GET would have brought: "twelve bytes" has 12
        // characters.
        QCOMPARE(head->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 12);
        // A body sent in spite of HEAD would stay in the connection and be read as the start of
        // the next reply, which the GET below would show.
        QVERIFY(head->readAll().isEmpty());
        // The connection is still in step: the next reply is read correctly.
        std::unique_ptr<QNetworkReply> next(m_network->get(QNetworkRequest(server.url("/after"))));
        QVERIFY(finished(next.get()));
        QCOMPARE(next->readAll(), QByteArray("next"));
        // The check above means something only if both requests used the same connection.
        QCOMPARE(server.connectionCount(), 1);
    }

    void serverClosingAfterReply()
    {
        LoopbackHttpServer server;
        // The first reply closes its connection, the second does not. The client must notice the
        // close and open a new connection for the next request.
        server.enqueue("GET", "/page", {Reply::text(200, "one").withClose(), Reply::text(200, "two")});

        QByteArrayList bodies;
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<QNetworkReply> reply(m_network->get(QNetworkRequest(server.url("/page"))));
            QVERIFY(finished(reply.get()));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
            bodies.append(reply->readAll());
        }
        QCOMPARE(bodies, (QByteArrayList{"one", "two"}));
        // Two connections for two requests, where the same loop with kept-alive replies would show
        // one.
        QCOMPARE(server.connectionCount(), 2);
        QCOMPARE(server.request(1).connectionId, 2);
    }

    void failuresReachTheClient_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QList<QNetworkReply::NetworkError>>("errors");
        // Only a silent server needs the client's time-out to end the
        // exchange; elsewhere a short one could end it first on a busy
        // machine, before the server's close or bytes were read.
        QTest::addColumn<int>("transferTimeoutMs");

        using E = QNetworkReply::NetworkError;
        // Ends through the client's own 300 ms limit. Qt may report that as a cancelled operation
        // or as a time-out, so both are accepted.
        QTest::newRow("stall") << Reply::stalled()
                               << QList<E>{QNetworkReply::OperationCanceledError, QNetworkReply::TimeoutError} << 300;
        QTest::newRow("close without reply")
            << Reply::closedWithoutReply() << QList<E>{QNetworkReply::RemoteHostClosedError} << 0;
        // The bytes do not begin with an HTTP status line. Several errors are accepted, since the
        // client may report the unreadable text or the close that follows.
        QTest::newRow("raw garbage") << Reply::rawBytes("SPDY nonsense\r\n\r\n")
                                     << QList<E>{QNetworkReply::ProtocolFailure, QNetworkReply::RemoteHostClosedError,
                                                 QNetworkReply::UnknownNetworkError}
                                     << 0;
        // Here the head and one piece do arrive before the silence, so the client is cut off in
        // the middle of a body rather than while waiting for a status line.
        Reply silentStream = Reply::dripped({"partial"}, 5);
        silentStream.stallAfterChunks = true;
        QTest::newRow("stream stalls") << silentStream
                                       << QList<E>{QNetworkReply::OperationCanceledError, QNetworkReply::TimeoutError}
                                       << 300;
    }

    void failuresReachTheClient()
    {
        QFETCH(Reply, reply);
        QFETCH(QList<QNetworkReply::NetworkError>, errors);
        QFETCH(int, transferTimeoutMs);
        LoopbackHttpServer server;
        server.respond("GET", "/x", reply);

        QNetworkRequest request(server.url("/x"));
        // 0 stands for a row without a client limit: its exchange must be ended by the server.
        if (transferTimeoutMs > 0)
            request.setTransferTimeout(transferTimeoutMs);
        std::unique_ptr<QNetworkReply> answer(m_network->get(request));
        QVERIFY(finished(answer.get(), TAVREL_TEST_WAIT_MS));
        // The message gives the error that did come, as number and text, because the list of
        // accepted ones does not say which was met.
        QVERIFY2(errors.contains(answer->error()),
                 qPrintable(QString::number(answer->error()) + u' ' + answer->errorString()));
        // Qt resends a request whose connection dropped before any reply byte.
        // The client's time-out and the server's read of the request are both
        // pending on this thread after a stretch without CPU: either may come
        // first, so the request is waited for, not read at once.
        QVERIFY2(server.waitForRequests(1, 60000), qPrintable(QString::number(server.requestCount())));
    }

    // Checked on the wire: Qt's client does not reliably report a body cut
    // short (it may finish without error), so clients must check the stream's
    // own end marker.
    void cutStreamEndsWithoutTerminator_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("chunked") << true;
        QTest::newRow("content-length") << false;
    }

    // Sends two events and then closes early. A raw socket collects what was on the wire until the
    // disconnect, so the missing end can be seen directly.
    void cutStreamEndsWithoutTerminator()
    {
        QFETCH(bool, chunked);
        LoopbackHttpServer server;
        Reply cut = Reply::serverSentEvents(QList<QByteArray>{"one", "two"}, 5);
        cut.dripChunked = chunked;
        cut.cutAfterChunks = true;
        server.respond("GET", "/stream", cut);

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
        QByteArray answer;
        QVERIFY(QTest::qWaitFor(
            [&] {
                answer += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        answer += socket.readAll();

        // The first empty line separates head and body; the four bytes of \r\n\r\n are skipped
        // below.
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        const QByteArray head = answer.left(headEnd);
        const QByteArray body = answer.mid(headEnd + 4);
        if (chunked) {
            QVERIFY(head.contains("Transfer-Encoding: chunked"));
            // "data: one\n\n" is 11 bytes, hence the chunk size b. The closing 0 chunk is absent,
            // which is how a chunked client can tell that the body was cut.
            QCOMPARE(body, QByteArray("b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n"));
        } else {
            // The two events make 2 * 11 = 22 bytes, while the head promises 23. The missing byte
            // marks the body as incomplete.
            QVERIFY(head.contains("Content-Length: 23"));
            QCOMPARE(body, QByteArray("data: one\n\ndata: two\n\n"));
        }
    }

    void dripDeliversChunksInOrder_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("chunked") << true;
        QTest::newRow("content-length") << false;
    }

    void dripDeliversChunksInOrder()
    {
        QFETCH(bool, chunked);
        LoopbackHttpServer server;
        Reply reply = Reply::serverSentEvents(QList<QJsonObject>{{{"content", "Bon"}}, {{"content", "jour"}}}, 40);
        // With the end marker there are three pieces: one goes out at first, and two are sent once
        // it has been read.
        reply.dripChunks.append(Reply::sseEvent("[DONE]"));
        reply.dripChunked = chunked;
        // The rest is sent once the first piece has reached the client: a
        // loaded machine can hold the client back past any interval, and the
        // pieces would then arrive in one read.
        const QList<QByteArray> rest = reply.dripChunks.mid(1);
        // The length must cover the three pieces, so it is summed before dripChunks is cut down to
        // the first one. Taken afterwards, it would end the reply after that piece.
        if (!chunked)
            reply.headers.append({"Content-Length", QByteArray::number(reply.dripChunks.join().size())});
        reply.dripChunks = reply.dripChunks.mid(0, 1);
        // Keeps the stream open after the first piece. Without this the reply would be over before
        // the remaining pieces could be handed in.
        reply.stallAfterChunks = true;
        server.respond("POST", "/v1/chat/completions", reply);

        QNetworkRequest request(server.url("/v1/chat/completions"));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        std::unique_ptr<QNetworkReply> answer(
            m_network->post(request, QJsonDocument(QJsonObject{{"stream", true}}).toJson(QJsonDocument::Compact)));
        QByteArrayList arrivals;
        bool restSent = false;
        // Each readyRead is logged as one arrival. The first that carries data hands the rest to
        // the server, so the later pieces cannot be in the same read as the first. restSent keeps
        // them from being sent twice.
        connect(answer.get(), &QNetworkReply::readyRead, this, [&] {
            arrivals.append(answer->readAll());
            if (!restSent && !arrivals.last().isEmpty())
                restSent = server.divertStream(server.lastRequest().index, rest);
        });
        QVERIFY(finished(answer.get()));
        // Takes what was left unread when the reply finished. If that is nothing, the line below
        // removes the empty entry, so that size() counts real reads only.
        arrivals.append(answer->readAll());
        arrivals.removeAll(QByteArray());
        // Without the handover the test would show just the first piece, so this is checked before
        // the contents.
        QVERIFY(restSent);

        QCOMPARE(answer->error(), QNetworkReply::NoError);
        QCOMPARE(answer->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("text/event-stream"));
        QVERIFY2(arrivals.size() > 1, "the chunks arrived in one read");
        QCOMPARE(arrivals.join(), QByteArray("data: {\"content\":\"Bon\"}\n\n"
                                             "data: {\"content\":\"jour\"}\n\n"
                                             "data: [DONE]\n\n"));
        QVERIFY(server.lastRequest().json()["stream"].toBool());
        // A line break inside an event's data needs a second "data: " line; a bare one would end
        // the field early.
        QCOMPARE(Reply::sseEvent("a\nb"), QByteArray("data: a\ndata: b\n\n"));
    }

    void hugeBodyArrivesWhole()
    {
        LoopbackHttpServer server;
        // An odd size leaves a remainder for any even block size, so the last block sent is a
        // partial one.
        constexpr qint64 size = 20'000'001;
        server.respond("GET", "/big", Reply::bodyOfSize(size, 'x'));

        std::unique_ptr<QNetworkReply> reply(m_network->get(QNetworkRequest(server.url("/big"))));
        // Gets three times the usual wait, since 20 MB can be slow on a busy machine.
        QVERIFY(finished(reply.get(), 30000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), size);
        const QByteArray body = reply->readAll();
        QCOMPARE(body.size(), size);
        // Size and count together show that no byte is missing and that no foreign one has slipped
        // in.
        QCOMPARE(body.count('x'), size);
    }

    void redirectToSecondServer_data()
    {
        QTest::addColumn<bool>("follow");
        QTest::newRow("followed") << true;
        QTest::newRow("manual policy") << false;
    }

    // Two servers stand for two hosts. The landing page exists on the second only, so the reply's
    // text proves where the client ended up.
    void redirectToSecondServer()
    {
        QFETCH(bool, follow);
        LoopbackHttpServer first;
        LoopbackHttpServer second;
        QVERIFY(first.port() != second.port());
        first.respond("GET", "/start", Reply::redirect(302, second.url("/landing")));
        second.respond("GET", "/landing", Reply::text(200, "landed"));

        QNetworkRequest request(first.url("/start"));
        request.setRawHeader("x-api-key", "secret");
        // The following row leaves Qt's default policy in place; the other one asks Qt to hand the
        // 302 to the caller.
        if (!follow)
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(m_network->get(request));
        QVERIFY(finished(reply.get()));

        if (follow) {
            QCOMPARE(statusOf(reply.get()), 200);
            QCOMPARE(reply->readAll(), QByteArray("landed"));
            QCOMPARE(second.connectionCount(), 1);
            QCOMPARE(second.lastRequest().path, QStringLiteral("/landing"));
        } else {
            QCOMPARE(statusOf(reply.get()), 302);
            // Under the manual policy the target is readable from the reply, and the counts below
            // show that the second server was never contacted.
            QCOMPARE(reply->rawHeader("Location"), second.url("/landing").toEncoded());
            QCOMPARE(second.connectionCount(), 0);
            QCOMPARE(second.requestCount(), 0);
        }
        // Only the server's side is checked on the first hop: when Qt follows
        // a redirect on a loaded machine it now and then sends the original
        // request a second time on the same connection (seen as two identical
        // GET /start on connection 1), which says nothing about this server.
        QVERIFY(first.requestCount() >= 1);
        // Holds even if Qt repeats the first request: whatever reached this server was for /start.
        QCOMPARE(first.requestsTo(QStringLiteral("/start")).size(), first.requestCount());
        if (!follow)
            QCOMPARE(first.requestCount(), 1);
    }

    // Goes through three ways for a server to go away: closing its open connections, no longer
    // listening, and being destroyed with a request unanswered. In each the client must get an
    // error instead of waiting on.
    void shutdownWithOpenConnections()
    {
        auto server = std::make_unique<LoopbackHttpServer>();
        // Ten seconds between the pieces leave the stream unfinished when its connection is closed
        // below.
        server->respond("GET", "/stream", Reply::dripped({"a", "b", "c"}, 10'000));
        server->respond("GET", "/slow", Reply::stalled());
        // Taken while the server exists, for the request made at the end of the test.
        const QUrl slow = server->url("/slow");

        std::unique_ptr<QNetworkReply> stream(m_network->get(QNetworkRequest(server->url("/stream"))));
        // Data must have arrived first. A connection dropped before any reply byte may make Qt
        // send the request again, which would spoil the counts.
        QTRY_VERIFY(stream->bytesAvailable() > 0);
        QCOMPARE(server->openConnectionCount(), 1);
        server->closeAllConnections();
        QVERIFY(finished(stream.get()));
        QCOMPARE(stream->error(), QNetworkReply::RemoteHostClosedError);
        // The server drops its connection in the event loop, so the count may reach 0 a moment
        // after the client has finished.
        QTRY_COMPARE(server->openConnectionCount(), 0);

        // A server that stopped listening refuses new connections.
        LoopbackHttpServer gone;
        gone.stopListening();
        QVERIFY(!gone.isListening());
        std::unique_ptr<QNetworkReply> refused(m_network->get(QNetworkRequest(gone.url("/x"))));
        QVERIFY(finished(refused.get()));
        QCOMPARE(refused->error(), QNetworkReply::ConnectionRefusedError);

        // Destroyed with a request waiting: the client fails instead of hanging.
        std::unique_ptr<QNetworkReply> waiting(m_network->get(QNetworkRequest(slow)));
        // Closing the connections did not stop the server from listening, so this request is still
        // accepted. It is the second after /stream. Waiting for it makes sure that the server is
        // destroyed while holding a request, not before the client has connected.
        QVERIFY(server->waitForRequests(2));
        server.reset();
        QVERIFY(finished(waiting.get()));
        // Which error is reported depends on how Qt meets the close, so anything but success will
        // do.
        QVERIFY(waiting->error() != QNetworkReply::NoError);
    }

private:
    // Replies are children of the manager, yet the tests own them through unique_ptr. They go out
    // of scope before cleanup() deletes the manager; the other way round they would be deleted
    // twice.
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// Runs on a QCoreApplication, which supplies the event loop for server and client without needing
// a display.
QTEST_GUILESS_MAIN(LoopbackHttpServerTest)
#include "loopback_http_server_test.moc"
