#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <deque>
#include <functional>
#include <vector>

class QTcpServer;
class LoopbackHttpConnection;

// A small HTTP/1.1 server on 127.0.0.1 that stands in for hosted APIs in tests.
//
// It lives in the test's thread and answers from that thread's event loop, so a
// test must let events run (QTRY_*, QSignalSpy::wait, waitForRequests, or an
// awaited coroutine) while the client talks to it. The port is chosen by the
// system, so tests can run side by side.
//
//     LoopbackHttpServer server;
//     server.respond("POST", "/v1/messages", LoopbackHttpServer::Reply::json(200, QJsonObject{{"id", "m1"}}));
//     server.enqueue("GET", "/v1/models", {page1, page2, page3});     // paging
//     server.on("GET", "/v1beta/models/*", [](const auto &request) { ... return Reply::text(200, "ok"); });
//     ... point the client at server.baseUrl() ...
//     QVERIFY(server.waitForRequests(1));
//     QCOMPARE(server.lastRequest().header("x-api-key"), "secret");
//
// Unscripted paths get a 404 (see setDefaultReply). Every request is recorded,
// whether scripted or not, so a test can also assert what was *not* sent.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Header = QPair<QByteArray, QByteArray>;

    struct RecordedRequest {
        int index = -1;           // 0-based order of arrival across all connections
        int connectionId = 0;     // 1-based; equal ids mean the connection was reused
        QByteArray method;        // as sent ("GET", "POST", ...)
        QByteArray target;        // request target as sent, query included
        QString path;             // target without query, still percent-encoded as sent
        QString rawQuery;         // text after '?', empty when none
        QByteArray version;       // "HTTP/1.1"
        QList<Header> headers;    // in the order and case they were sent
        QByteArray body;          // de-chunked when sent with chunked transfer encoding
        bool chunkedBody = false; // the body arrived with "Transfer-Encoding: chunked"
        bool scripted = false;    // false when the default reply answered it

        QUrlQuery query() const { return QUrlQuery(rawQuery); }
        QString queryItem(const QString &key) const;
        // Header names are case-insensitive in HTTP; returns the first value.
        QByteArray header(const QByteArray &name) const;
        QList<QByteArray> headerValues(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
        QJsonDocument jsonDocument() const { return QJsonDocument::fromJson(body); }
        QJsonObject json() const { return jsonDocument().object(); }
    };

    // What the server does for one request. Plain fields so a test can tweak a
    // helper's result; the with*() forms return a modified copy for chaining.
    struct Reply {
        int status = 200;
        QByteArray reason;     // empty: the usual phrase for the status
        QList<Header> headers; // sent in this order; Content-Length/Transfer-Encoding/Connection
                               // are added unless given here
        QByteArray body;

        int delayMs = 0;                // wait before sending anything (slow servers, late results)
        bool stall = false;             // read the request, never answer: the client's time-out must fire
        bool closeWithoutReply = false; // close the connection instead of answering
        bool closeAfter = false;        // answer with "Connection: close" and close once sent

        // Streaming: when not empty, the body is these chunks, the first sent with the
        // head and each next one dripIntervalMs later. Chunked transfer encoding by
        // default (empty chunks are skipped, an empty chunk would end the body);
        // dripChunked = false announces the total with Content-Length instead.
        QList<QByteArray> dripChunks;
        int dripIntervalMs = 10;
        bool dripChunked = true;
        bool stallAfterChunks = false; // stop mid-stream and stay silent (stream time-outs)
        bool cutAfterChunks = false;   // close mid-stream without ending the body (broken streams);
                                       // with Content-Length one byte more is announced than sent

        // A body of generatedSize bytes of generatedByte, produced piece by piece
        // while sending so that huge replies cost no memory. Used when >= 0.
        qint64 generatedSize = -1;
        char generatedByte = 'x';
        // Sends the generated body with chunked transfer encoding and no
        // Content-Length, so the client cannot know its size in advance.
        bool generatedChunked = false;

        // Sent verbatim instead of a formed reply (malformed or truncated replies);
        // combine with closeAfter to close once sent.
        QByteArray raw;

        static Reply empty(int status);
        static Reply json(int status, const QJsonObject &object);
        static Reply json(int status, const QJsonArray &array);
        static Reply json(int status, const QByteArray &jsonText);
        static Reply text(int status, const QByteArray &body,
                          const QByteArray &contentType = QByteArrayLiteral("text/plain; charset=utf-8"));
        static Reply redirect(int status, const QByteArray &location);
        static Reply redirect(int status, const QUrl &location);
        static Reply stalled();
        static Reply closedWithoutReply();
        static Reply rawBytes(const QByteArray &bytes, bool closeAfterwards = true);
        static Reply dripped(const QList<QByteArray> &chunks, int intervalMs = 10,
                             const QByteArray &contentType = QByteArrayLiteral("application/octet-stream"));
        // Each payload becomes one "data: <payload>\n\n" event, dripped one per chunk,
        // as an OpenAI/llama.cpp style stream does ("[DONE]" is not added).
        static Reply serverSentEvents(const QList<QByteArray> &dataPayloads, int intervalMs = 10);
        static Reply serverSentEvents(const QList<QJsonObject> &dataPayloads, int intervalMs = 10);
        static QByteArray sseEvent(const QByteArray &data);
        static Reply bodyOfSize(qint64 size, char fill = 'x', int status = 200,
                                const QByteArray &contentType = QByteArrayLiteral("application/octet-stream"));

        Reply withHeader(const QByteArray &name, const QByteArray &value) const;
        Reply withDelay(int ms) const;
        Reply withClose() const;
        Reply withReason(const QByteArray &phrase) const;

        QByteArray headerValue(const QByteArray &name) const;
    };

    using Handler = std::function<Reply(const RecordedRequest &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    QUrl baseUrl() const;                                    // http://127.0.0.1:<port>
    QUrl url(const QString &pathAndQuery = QString()) const; // baseUrl() + "/v1/x?y=1"

    // Routes. A method of "" or "*" matches any method. A pattern ending in '*'
    // matches every path that starts with the text before it; otherwise the path
    // (without query) must be equal. The exact route wins over a prefix, the longer
    // prefix over the shorter. Queued replies of a route are used first, one per
    // request; once they are used up its standing reply or handler answers, and a
    // route with neither steps aside for the next match or the default reply.
    void respond(const QByteArray &method, const QString &pattern, const Reply &reply);
    void on(const QByteArray &method, const QString &pattern, Handler handler);
    void enqueue(const QByteArray &method, const QString &pattern, const Reply &reply);
    void enqueue(const QByteArray &method, const QString &pattern, const QList<Reply> &replies);
    void setDefaultReply(const Reply &reply);
    void clearRoutes();

    // Recording.
    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString &path) const;
    int requestCount() const { return int(m_requests.size()); }
    RecordedRequest request(int index) const { return m_requests.value(index); }
    RecordedRequest lastRequest() const { return m_requests.isEmpty() ? RecordedRequest() : m_requests.last(); }
    void clearRequests() { m_requests.clear(); }
    int connectionCount() const { return m_connectionsAccepted; } // accepted since start
    int openConnectionCount() const;
    qint64 bytesReceived() const { return m_bytesReceived; } // lets a test pace split writes
    // Body bytes of generated replies handed to the sockets so far: what a
    // client that stops reading lets the server get rid of. May be read from
    // another thread than the server's.
    qint64 generatedBytesSent() const { return m_generatedBytesSent.load(); }

    // Run the event loop until the count is reached; false on time-out. For
    // waiting on a client, prefer QSignalSpy::wait over QTRY_*: QTRY sleeps
    // 10 ms between rounds, which makes large transfers crawl.
    bool waitForRequests(int count, int timeoutMs = 5000);
    bool waitForConnections(int count, int timeoutMs = 5000);

    // Whether the reply to request `index` (RecordedRequest::index) is still
    // being sent; a stalled stream still is.
    bool isAnswering(int index) const;
    // Replaces what is still to come of the streamed (dripped) reply to
    // request `index` with `chunks`, dripped at the reply's pace; a stalled
    // stream resumes. False when that reply is no longer streaming. Servers
    // whose requests share a resource fail them all this way.
    bool divertStream(int index, const QList<QByteArray> &chunks);

    // A server or proxy that breaks HTTP/1.1 the way some do: it keeps each
    // connection open although the request said "Connection: close", and
    // drops connections it kept once idle. A client that sends its next
    // request on a kept connection meets that drop: the request is lost
    // unanswered (as when the drop and the request cross on the wire, the
    // worst moment) and counted as dropped, never recorded.
    void setKeepsConnectionsDespiteClose(bool keeps) { m_keepsDespiteClose = keeps; }
    int droppedRequestCount() const { return m_droppedRequests; }

    // Drop every open connection at once (servers that vanish mid-use).
    void closeAllConnections();
    // Stop listening; later connections are refused. Open ones are closed.
    void stopListening();

Q_SIGNALS:
    void requestReceived(const LoopbackHttpServer::RecordedRequest &request);
    void connectionAccepted(int connectionId);

private:
    struct Route {
        QByteArray method;
        QString pattern;
        bool prefix = false;
        std::deque<Reply> queue;
        bool hasStanding = false;
        Reply standing;
        Handler handler;
    };

    friend class LoopbackHttpConnection;
    Route &routeFor(const QByteArray &method, const QString &pattern);
    void recordRequest(const RecordedRequest &request);
    Reply replyFor(RecordedRequest &request);
    void acceptConnections();
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
    void connectionGone(LoopbackHttpConnection *connection);

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    std::vector<Route> m_routes;
    Reply m_defaultReply;
    QList<RecordedRequest> m_requests;
    QList<LoopbackHttpConnection *> m_connections;
    int m_connectionsAccepted = 0;
    bool m_keepsDespiteClose = false;
    int m_droppedRequests = 0;
    qint64 m_bytesReceived = 0;
    std::atomic<qint64> m_generatedBytesSent = 0;
};

Q_DECLARE_METATYPE(LoopbackHttpServer::RecordedRequest)
Q_DECLARE_METATYPE(LoopbackHttpServer::Reply)
