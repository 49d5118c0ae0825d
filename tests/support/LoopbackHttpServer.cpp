#include "tests/support/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <limits>

using Reply = LoopbackHttpServer::Reply;
using RecordedRequest = LoopbackHttpServer::RecordedRequest;

namespace {

// Bounds that keep a confused client from growing the buffers without end.
constexpr qsizetype maxHeadBytes = 1024 * 1024;
// Applies while a chunk's size line has no line break yet: 1024 buffered bytes still wait for
// more, 1025 are refused with 400.
constexpr qsizetype maxChunkLineBytes = 1024;
// Writes are paced by bytesWritten so that a 20 MB reply is never copied whole
// into the socket's buffer on top of the reply itself.
constexpr qint64 writeHighWater = 256 * 1024;
// Size of one body write and, for a generated chunked reply, of one HTTP chunk. The high-water
// mark is tested before a piece is written, so the queue stays under 320 KiB plus chunk framing.
constexpr qint64 writePiece = 64 * 1024;

// HTTP header names are case-insensitive; the same comparison serves for tokens such as "close"
// and "chunked".
bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The first match wins. A missing header and one with an empty value both give an empty array;
// containsHeader() tells them apart.
QByteArray findHeader(const QList<LoopbackHttpServer::Header> &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (sameName(header.first, name))
            return header.second;
    }
    return {};
}

bool containsHeader(const QList<LoopbackHttpServer::Header> &headers, const QByteArray &name)
{
    return std::any_of(headers.cbegin(), headers.cend(),
                       [&](const LoopbackHttpServer::Header &header) { return sameName(header.first, name); });
}

// Compares whole elements of a comma-separated value: "Keep-Alive, Close" has the token "close",
// while "closed" does not.
bool hasToken(const QByteArray &value, const QByteArray &token)
{
    const QList<QByteArray> parts = value.split(',');
    return std::any_of(parts.cbegin(), parts.cend(),
                       [&](const QByteArray &part) { return sameName(part.trimmed(), token); });
}

// Also supplies the body text of refuse(). A code outside the table gets a neutral word, so the
// status line still has a phrase.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

} // namespace

// ---------------------------------------------------------------------------
// One accepted socket: parses requests one after another (pipelined ones wait
// in the buffer until the current reply is sent) and carries out the reply.

class LoopbackHttpConnection : public QObject {
public:
    LoopbackHttpConnection(LoopbackHttpServer *server, QTcpSocket *socket, int id)
        : QObject(server), m_server(server), m_socket(socket), m_id(id)
    {
        // QTcpServer makes itself the parent of the sockets it hands out; taking over here makes
        // the socket live and die with this connection.
        m_socket->setParent(this);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { readIncoming(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { gone(); });
        // Bytes may have arrived before the signals were connected.
        if (m_socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, [this] { readIncoming(); });
    }

    ~LoopbackHttpConnection() override
    {
        // Must come before abort(), which emits disconnected at once: gone() would then run on an
        // object already being destroyed and report to the server.
        QObject::disconnect(m_socket, nullptr, this, nullptr);
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
    }

    // Drops the connection without a goodbye; the object goes away once the
    // socket reports it, so a caller inside our own stack frame stays safe.
    // Whether the reply to request `index` is still being sent.
    bool isAnswering(int index) const { return m_state != State::Closed && m_answering == index; }

    // What is still to come of the streamed reply to request `index` becomes
    // `chunks`; false when that reply is not being streamed.
    bool divert(int index, const QList<QByteArray> &chunks)
    {
        // The index alone is not enough: a delayed, stalled or plain-body reply is also being
        // answered, but has no pieces to replace. A cut stream that has sent its last piece is
        // refused too.
        if (!isAnswering(index) || !m_dripping)
            return false;
        // Pieces already written stay sent; only the rest is replaced. With the stall and cut
        // flags cleared, the stream ends normally after the last new piece.
        m_drip = chunks;
        m_dripIndex = 0;
        m_stallAfterChunks = false;
        m_cutAfterChunks = false;
        // A stalled stream has no next piece on its way: send one.
        if (!m_dripScheduled) {
            // Set before the timer fires so that a second divert() in the same turn only swaps the
            // pieces and does not start a second chain of dripNext() calls.
            m_dripScheduled = true;
            QTimer::singleShot(0, this, [this] { dripNext(); });
        }
        return true;
    }

    void abortNow()
    {
        if (m_state == State::Closed)
            return;
        // The state changes first because abort() can emit disconnected synchronously and so run
        // gone() inside this call. The direct call to gone() below is then harmless, as it reports
        // once.
        m_state = State::Closed;
        m_sending = false;
        m_socket->abort();
        gone();
    }

private:
    // Head to ChunkTrailer are the parsing states: a head leads to Body, or to ChunkSize and
    // ChunkData in turn until a zero size leads to ChunkTrailer. Busy lasts from dispatch() or
    // refuse() until finishReply(), and input waits in the buffer meanwhile.
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkTrailer, Busy, Closed };

    void readIncoming()
    {
        // Read and counted before the state check, so bytes that arrive after closing still show
        // in the server's total although they are thrown away.
        const QByteArray incoming = m_socket->readAll();
        m_server->m_bytesReceived += incoming.size();
        if (m_state == State::Closed)
            return;
        m_buffer += incoming;
        parse();
    }

    void gone()
    {
        m_state = State::Closed;
        m_sending = false;
        if (!m_reportedGone) {
            // gone() is reached from the disconnected signal and directly from abortNow() and
            // closeGracefully(), sometimes both for one close. The flag keeps the server from
            // being told twice, and deleteLater() keeps the object alive for callers still on the
            // stack.
            m_reportedGone = true;
            m_server->connectionGone(this);
            deleteLater();
        }
    }

    void parse()
    {
        // One pass handles one state. Returning for lack of input leaves the partial data in
        // m_buffer and the state as it is, so the next readIncoming() resumes there.
        for (;;) {
            switch (m_state) {
            case State::Busy:
            case State::Closed:
                return;
            case State::Head: {
                // Clients may send stray line breaks between requests.
                while (m_buffer.startsWith("\r\n") || m_buffer.startsWith('\n'))
                    m_buffer.remove(0, m_buffer.startsWith('\n') ? 1 : 2);
                // The blank line that comes first ends the head, with CRLF or bare LF. "GET /
                // HTTP/1.1\n\n" gives end 14 and separator 2. Comparing the two positions keeps an
                // "\n\n" inside the body of a CRLF request from being taken for the end of its
                // head.
                qsizetype end = m_buffer.indexOf("\r\n\r\n");
                qsizetype separator = 4;
                const qsizetype bareEnd = m_buffer.indexOf("\n\n");
                if (bareEnd >= 0 && (end < 0 || bareEnd < end)) {
                    end = bareEnd;
                    separator = 2;
                }
                if (end < 0) {
                    if (m_buffer.size() > maxHeadBytes)
                        refuse(431);
                    return;
                }
                const QByteArray head = m_buffer.left(end);
                m_buffer.remove(0, end + separator);
                if (!parseHead(head)) {
                    refuse(400);
                    return;
                }
                break;
            }
            case State::Body:
                // A request without a body comes through here with m_remaining 0 and is dispatched
                // in the same run of the loop.
                if (m_buffer.size() < m_remaining)
                    return;
                m_request.body = m_buffer.left(m_remaining);
                m_buffer.remove(0, m_remaining);
                dispatch();
                break;
            case State::ChunkSize: {
                const qsizetype lineEnd = m_buffer.indexOf('\n');
                if (lineEnd < 0) {
                    if (m_buffer.size() > maxChunkLineBytes)
                        refuse(400);
                    return;
                }
                // The size is hexadecimal and may carry an extension: "1A;name=value\r\n" is
                // trimmed, cut at the semicolon and read as 26.
                QByteArray line = m_buffer.left(lineEnd).trimmed();
                m_buffer.remove(0, lineEnd + 1);
                const qsizetype extension = line.indexOf(';');
                if (extension >= 0)
                    line = line.left(extension).trimmed();
                bool ok = false;
                const qint64 size = line.toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    refuse(400);
                    return;
                }
                m_remaining = size;
                m_state = size == 0 ? State::ChunkTrailer : State::ChunkData;
                break;
            }
            case State::ChunkData: {
                // Needs the data and at least the first byte of the line break after it. For
                // "hello\r\n" with m_remaining 5, byte 5 is '\r' and byte 6 '\n', so lineBreak is
                // 2 and 7 bytes leave the buffer. A bare '\n' is accepted as well.
                if (m_buffer.size() < m_remaining + 1)
                    return;
                qsizetype lineBreak = 0;
                if (m_buffer.at(m_remaining) == '\n') {
                    lineBreak = 1;
                } else if (m_buffer.at(m_remaining) == '\r') {
                    if (m_buffer.size() < m_remaining + 2)
                        return;
                    if (m_buffer.at(m_remaining + 1) != '\n') {
                        refuse(400);
                        return;
                    }
                    lineBreak = 2;
                } else {
                    refuse(400);
                    return;
                }
                m_request.body += m_buffer.left(m_remaining);
                m_buffer.remove(0, m_remaining + lineBreak);
                m_state = State::ChunkSize;
                break;
            }
            case State::ChunkTrailer: {
                // Trailer fields are read and dropped one line at a time; the empty line ends the
                // request, so "0\r\n\r\n" dispatches straight away.
                const qsizetype lineEnd = m_buffer.indexOf('\n');
                if (lineEnd < 0) {
                    if (m_buffer.size() > maxHeadBytes)
                        refuse(431);
                    return;
                }
                const QByteArray line = m_buffer.left(lineEnd).trimmed();
                m_buffer.remove(0, lineEnd + 1);
                if (line.isEmpty())
                    dispatch();
                break;
            }
            }
        }
    }

    // Fills m_request from the head and picks the state that reads the body. False means the head
    // is malformed; the caller then answers 400.
    bool parseHead(const QByteArray &head)
    {
        m_request = RecordedRequest();
        m_request.connectionId = m_id;
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray &line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        // Splitting at single spaces must give exactly method, target and version. A doubled space
        // yields an extra empty part and fails the check.
        const QList<QByteArray> requestLine = lines.first().split(' ');
        if (requestLine.size() != 3 || requestLine[0].isEmpty() || requestLine[1].isEmpty() ||
            !requestLine[2].startsWith("HTTP/1."))
            return false;
        m_request.method = requestLine[0];
        m_request.target = requestLine[1];
        m_request.version = requestLine[2];
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (lines[i].isEmpty())
                continue;
            const qsizetype colon = lines[i].indexOf(':');
            // Catches a line without a colon and one whose name is empty.
            if (colon <= 0)
                return false;
            m_request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }

        QByteArray target = m_request.target;
        // Absolute form, as sent to proxies: keep only the path and query.
        const qsizetype scheme = target.indexOf("://");
        if (scheme > 0 && !target.startsWith('/')) {
            const qsizetype slash = target.indexOf('/', scheme + 3);
            target = slash < 0 ? QByteArray("/") : target.mid(slash);
        }
        const qsizetype fragment = target.indexOf('#');
        if (fragment >= 0)
            target.truncate(fragment);
        const qsizetype question = target.indexOf('?');
        m_request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
        m_request.rawQuery = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));

        const QByteArray connection = m_request.header("connection");
        // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it
        // asks for close.
        m_closeAfterReply =
            m_request.version == "HTTP/1.0" ? !hasToken(connection, "keep-alive") : hasToken(connection, "close");
        // Overrides only the client's wish; a reply with closeAfter still closes. dispatch() holds
        // the other half of this mode.
        if (m_server->m_keepsDespiteClose)
            m_closeAfterReply = false;

        bool bodyExpected = false;
        if (hasToken(m_request.header("transfer-encoding"), "chunked")) {
            m_request.chunkedBody = true;
            m_state = State::ChunkSize;
            bodyExpected = true;
        } else {
            const QList<QByteArray> lengths = m_request.headerValues("content-length");
            qint64 length = 0;
            // A repeated Content-Length is accepted when it agrees, as 5 and 5. With 5 and then 6
            // the end of the body would be ambiguous, so the head is refused.
            for (const QByteArray &value : lengths) {
                bool ok = false;
                const qint64 parsed = value.toLongLong(&ok);
                if (!ok || parsed < 0 || (length != 0 && parsed != length))
                    return false;
                length = parsed;
            }
            m_remaining = length;
            m_state = State::Body;
            bodyExpected = length > 0;
        }
        // A client that sent this header may hold its body back until the interim response
        // arrives. It is written directly because the real reply is not chosen until the body is
        // complete.
        if (bodyExpected && m_request.version == "HTTP/1.1" && hasToken(m_request.header("expect"), "100-continue"))
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        return true;
    }

    void refuse(int status)
    {
        // A refused request matches no route and is not recorded. The connection closes afterwards
        // because the start of the next request in the buffer is no longer known. Clearing
        // m_headRequest lets the error body out even after an earlier HEAD.
        m_state = State::Busy;
        m_headRequest = false;
        Reply reply = Reply::text(status, reasonPhrase(status));
        reply.closeAfter = true;
        answer(reply);
    }

    void dispatch()
    {
        // Set before the handler and the signal run: if either turns the event loop, further input
        // is buffered and not parsed in the middle of this request.
        m_state = State::Busy;
        // In this mode the first request on a connection is answered and the connection left open,
        // but the next one is met with a close. It is counted as dropped, not recorded and given
        // no reply.
        if (m_server->m_keepsDespiteClose && m_answered > 0) {
            ++m_server->m_droppedRequests;
            closeGracefully();
            return;
        }
        ++m_answered;
        RecordedRequest request = m_request;
        m_request = RecordedRequest();
        // The handler or a slot on requestReceived may close or delete this connection, so the
        // pointer is tested before any member is touched again.
        QPointer<LoopbackHttpConnection> self(this);
        // The order matters: the reply is chosen before the request is recorded, so a handler that
        // calls requestsTo() sees the earlier requests and not its own. replyFor() also sets the
        // index that recordRequest() then stores.
        const Reply reply = m_server->replyFor(request);
        m_server->recordRequest(request);
        if (!self || m_state == State::Closed)
            return;
        m_headRequest = request.method == "HEAD";
        m_requestVersion = request.version;
        m_answering = request.index;
        answer(reply);
    }

    void answer(const Reply &reply)
    {
        if (m_state == State::Closed)
            return;
        // Comes back here with the delay cleared. The state stays Busy meanwhile, so isAnswering()
        // holds during the wait; the check above covers a connection closed by then.
        if (reply.delayMs > 0) {
            Reply now = reply;
            now.delayMs = 0;
            QTimer::singleShot(reply.delayMs, this, [this, now] { answer(now); });
            return;
        }
        // Nothing is sent and the state stays Busy, so pipelined requests wait too, until either
        // side closes the connection.
        if (reply.stall)
            return;
        if (reply.closeWithoutReply) {
            closeGracefully();
            return;
        }
        m_closeWhenDone = m_closeAfterReply || reply.closeAfter;
        // Raw bytes replace the whole reply: status, headers and body are ignored, and no length
        // is added.
        if (!reply.raw.isEmpty()) {
            m_socket->write(reply.raw);
            finishReply();
            return;
        }

        // HTTP gives these statuses no body, so neither a length nor body bytes are sent, whatever
        // the reply holds.
        const bool noBody = reply.status < 200 || reply.status == 204 || reply.status == 304;
        const bool drip = !reply.dripChunks.isEmpty();
        // HTTP/1.0 has no chunked encoding; such a client gets the pieces unframed, with their
        // total as Content-Length.
        m_dripChunked = drip && reply.dripChunked && m_requestVersion != "HTTP/1.0";
        m_generatedChunked = !drip && reply.generatedSize >= 0 && reply.generatedChunked &&
                             m_requestVersion != "HTTP/1.0";

        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                          (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
        for (const auto &header : reply.headers)
            head += header.first + ": " + header.second + "\r\n";
        // Headers set by the reply win, which lets a test announce a length that differs from the
        // body.
        if (!noBody && !containsHeader(reply.headers, "content-length") &&
            !containsHeader(reply.headers, "transfer-encoding")) {
            if (m_dripChunked || m_generatedChunked) {
                head += "Transfer-Encoding: chunked\r\n";
            } else {
                qint64 length = reply.body.size();
                if (drip) {
                    // Pieces of 3 and 4 bytes announce 7, or 8 for a cut stream, so the client is
                    // still owed a byte when the connection closes.
                    length = 0;
                    for (const QByteArray &chunk : reply.dripChunks)
                        length += chunk.size();
                    // A cut stream must fall short of what was announced.
                    if (reply.cutAfterChunks)
                        length += 1;
                } else if (reply.generatedSize >= 0) {
                    length = reply.generatedSize;
                }
                head += "Content-Length: " + QByteArray::number(length) + "\r\n";
            }
        }
        if (m_closeWhenDone && !containsHeader(reply.headers, "connection"))
            head += "Connection: close\r\n";
        head += "\r\n";
        m_socket->write(head);

        // A HEAD request gets the same head as a GET, length included, and stops there.
        if (noBody || m_headRequest) {
            finishReply();
            return;
        }
        if (drip) {
            // Set before the first dripNext(), which sends the first piece at once; the interval
            // applies between pieces.
            m_dripping = true;
            m_drip = reply.dripChunks;
            m_dripIndex = 0;
            m_dripIntervalMs = reply.dripIntervalMs;
            m_stallAfterChunks = reply.stallAfterChunks;
            m_cutAfterChunks = reply.cutAfterChunks;
            dripNext();
            return;
        }
        m_body = reply.generatedSize >= 0 ? QByteArray() : reply.body;
        m_bodyOffset = 0;
        // A negative generatedSize means the body is not generated. The filler piece is kept for
        // the connection and rebuilt only when the fill byte changes.
        m_generatedLeft = std::max<qint64>(reply.generatedSize, 0);
        if (m_generatedLeft > 0 && (m_piece.isEmpty() || m_piece.at(0) != reply.generatedByte))
            m_piece = QByteArray(writePiece, reply.generatedByte);
        m_sending = true;
        pump();
    }

    // Called by answer() and again on bytesWritten, it tops up the socket's buffer until the body
    // is used up. A 200 KiB body goes out as three pieces of 64 KiB and one of 8, all in one call
    // when the buffer starts almost empty.
    void pump()
    {
        if (!m_sending || m_state == State::Closed)
            return;
        while (m_socket->bytesToWrite() < writeHighWater) {
            if (m_bodyOffset < m_body.size()) {
                const qint64 n = std::min<qint64>(writePiece, m_body.size() - m_bodyOffset);
                m_socket->write(m_body.constData() + m_bodyOffset, n);
                m_bodyOffset += n;
            } else if (m_generatedLeft > 0) {
                const qint64 n = std::min(writePiece, m_generatedLeft);
                // The size line is hexadecimal: a full piece of 65536 bytes is announced as
                // "10000".
                if (m_generatedChunked)
                    m_socket->write(QByteArray::number(n, 16) + "\r\n");
                m_socket->write(m_piece.constData(), n);
                if (m_generatedChunked)
                    m_socket->write("\r\n");
                m_generatedLeft -= n;
                m_server->m_generatedBytesSent += n;
            } else {
                // An empty body arrives here on the first pass. m_sending is cleared before
                // finishReply() so that bytesWritten signals for data still queued do not enter
                // the loop again.
                if (m_generatedChunked)
                    m_socket->write("0\r\n\r\n");
                m_generatedChunked = false;
                m_sending = false;
                m_body.clear();
                finishReply();
                return;
            }
        }
    }

    void dripNext()
    {
        // No timer is pending from here on, which tells divert() that a stream stalled below needs
        // a new push.
        m_dripScheduled = false;
        if (m_state == State::Closed)
            return;
        while (m_dripIndex < m_drip.size()) {
            const QByteArray chunk = m_drip.at(m_dripIndex++);
            if (m_dripChunked) {
                // An empty piece is skipped because a chunk of size zero would end the stream for
                // the client.
                if (chunk.isEmpty())
                    continue;
                m_socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
            } else {
                m_socket->write(chunk);
            }
            // Hands the piece to the system now, not merged with the next one. With an interval of
            // 0 the loop goes on and writes all pieces in this one call.
            m_socket->flush();
            if (m_dripIndex < m_drip.size() && m_dripIntervalMs > 0) {
                m_dripScheduled = true;
                QTimer::singleShot(m_dripIntervalMs, this, [this] { dripNext(); });
                return;
            }
        }
        m_drip.clear();
        // m_dripping stays true, so divert() can still find this stream and bring it to an end.
        if (m_stallAfterChunks)
            return;
        // Closes after one more interval without the final chunk or the missing byte, so the
        // client sees a truncated body. Clearing m_dripping stops divert() from reviving the
        // stream.
        if (m_cutAfterChunks) {
            m_dripping = false;
            QTimer::singleShot(m_dripIntervalMs, this, [this] {
                if (m_state != State::Closed)
                    closeGracefully();
            });
            return;
        }
        if (m_dripChunked)
            m_socket->write("0\r\n\r\n");
        finishReply();
    }

    void finishReply()
    {
        // Forgotten at once, so a late isAnswering() or divert() for this index gives false. The
        // bytes may still be queued in the socket.
        m_answering = -1;
        m_dripping = false;
        if (m_closeWhenDone) {
            closeGracefully();
            return;
        }
        m_state = State::Head;
        // Later pipelined requests are parsed from the event loop, not from
        // inside the write path that got us here.
        QTimer::singleShot(0, this, [this] { parse(); });
    }

    void closeGracefully()
    {
        m_state = State::Closed;
        m_sending = false;
        // Sends what is still queued, then the FIN; "disconnected" follows.
        m_socket->disconnectFromHost();
        // With nothing left to send the socket can be unconnected on return; gone() is then called
        // here as well, and reports once either way.
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            gone();
    }

    LoopbackHttpServer *m_server;
    QTcpSocket *m_socket;
    const int m_id;
    State m_state = State::Head;
    bool m_reportedGone = false;

    // Input not yet consumed, including pipelined requests that arrive during a reply.
    QByteArray m_buffer;
    RecordedRequest m_request;
    // Bytes in the Content-Length body or, for a chunked one, in the current chunk.
    qint64 m_remaining = 0;
    // What the request's own headers ask for; answer() joins it with the reply's closeAfter to set
    // m_closeWhenDone.
    bool m_closeAfterReply = false;
    bool m_headRequest = false;
    QByteArray m_requestVersion;

    bool m_closeWhenDone = false;
    bool m_sending = false;
    QByteArray m_body;
    qint64 m_bodyOffset = 0;
    qint64 m_generatedLeft = 0;
    bool m_generatedChunked = false;
    // The repeated filler for generated bodies, so a large reply needs no more memory than one
    // piece.
    QByteArray m_piece;

    QList<QByteArray> m_drip;
    qsizetype m_dripIndex = 0;
    int m_dripIntervalMs = 0;
    bool m_dripChunked = false;
    bool m_stallAfterChunks = false;
    bool m_cutAfterChunks = false;
    bool m_dripping = false;      // a streamed reply is under way (stalled included)
    bool m_dripScheduled = false; // its next piece is on a timer
    int m_answering = -1;         // index of the request being answered
    int m_answered = 0;           // requests dispatched on this connection
};

// ---------------------------------------------------------------------------

QString RecordedRequest::queryItem(const QString &key) const
{
    // Percent escapes are decoded, so "a%20b" reads "a b", but a plus sign stays a plus. A missing
    // key gives an empty string.
    return query().queryItemValue(key, QUrl::FullyDecoded);
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    return findHeader(headers, name);
}

// The values of a repeated header in the order sent, where header() gives just the first.
QList<QByteArray> RecordedRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &header : headers) {
        if (sameName(header.first, name))
            values.append(header.second);
    }
    return values;
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return containsHeader(headers, name);
}

// ---------------------------------------------------------------------------

Reply Reply::empty(int status)
{
    // Without a body, answer() still sends "Content-Length: 0", except for statuses that cannot
    // have one.
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::json(int status, const QJsonObject &object)
{
    return json(status, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

Reply Reply::json(int status, const QJsonArray &array)
{
    return json(status, QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The text is sent as it is, without parsing, so a malformed document can be scripted too.
Reply Reply::json(int status, const QByteArray &jsonText)
{
    return text(status, jsonText, "application/json");
}

Reply Reply::text(int status, const QByteArray &body, const QByteArray &contentType)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

Reply Reply::redirect(int status, const QByteArray &location)
{
    Reply reply;
    reply.status = status;
    reply.headers.append({"Location", location});
    return reply;
}

Reply Reply::redirect(int status, const QUrl &location)
{
    // The encoded form turns spaces and non-ASCII characters into percent escapes, as a header
    // needs.
    return redirect(status, location.toEncoded());
}

Reply Reply::stalled()
{
    Reply reply;
    reply.stall = true;
    return reply;
}

Reply Reply::closedWithoutReply()
{
    Reply reply;
    reply.closeWithoutReply = true;
    return reply;
}

Reply Reply::rawBytes(const QByteArray &bytes, bool closeAfterwards)
{
    Reply reply;
    // Empty bytes do not count as raw: answer() would then build an ordinary reply.
    reply.raw = bytes;
    reply.closeAfter = closeAfterwards;
    return reply;
}

// An empty list makes no stream; answer() then treats this as a plain reply with an empty body.
Reply Reply::dripped(const QList<QByteArray> &chunks, int intervalMs, const QByteArray &contentType)
{
    Reply reply;
    reply.headers.append({"Content-Type", contentType});
    reply.dripChunks = chunks;
    reply.dripIntervalMs = intervalMs;
    return reply;
}

// "a\nb" becomes "data: a\ndata: b\n\n"; the blank line at the end is what completes the event.
QByteArray Reply::sseEvent(const QByteArray &data)
{
    QByteArray event;
    // A payload with line breaks is one event of several "data:" lines.
    const QList<QByteArray> lines = data.split('\n');
    for (const QByteArray &line : lines)
        event += "data: " + line + '\n';
    return event + '\n';
}

Reply Reply::serverSentEvents(const QList<QByteArray> &dataPayloads, int intervalMs)
{
    QList<QByteArray> events;
    events.reserve(dataPayloads.size());
    for (const QByteArray &payload : dataPayloads)
        events.append(sseEvent(payload));
    return dripped(events, intervalMs, "text/event-stream").withHeader("Cache-Control", "no-cache");
}

Reply Reply::serverSentEvents(const QList<QJsonObject> &dataPayloads, int intervalMs)
{
    QList<QByteArray> payloads;
    payloads.reserve(dataPayloads.size());
    // Compact JSON has no line breaks, so an object stays on a single "data:" line.
    for (const QJsonObject &object : dataPayloads)
        payloads.append(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return serverSentEvents(payloads, intervalMs);
}

Reply Reply::bodyOfSize(qint64 size, char fill, int status, const QByteArray &contentType)
{
    Reply reply;
    reply.status = status;
    reply.headers.append({"Content-Type", contentType});
    // Only the size and the byte are kept; pump() produces the body piece by piece, so a huge
    // reply costs little memory.
    reply.generatedSize = size;
    reply.generatedByte = fill;
    return reply;
}

// Returns a changed copy. A header of the same name, in whatever case, is replaced in place and
// not doubled; otherwise the new one goes last.
Reply Reply::withHeader(const QByteArray &name, const QByteArray &value) const
{
    Reply reply = *this;
    for (auto &header : reply.headers) {
        if (sameName(header.first, name)) {
            header.second = value;
            return reply;
        }
    }
    reply.headers.append({name, value});
    return reply;
}

Reply Reply::withDelay(int ms) const
{
    Reply reply = *this;
    reply.delayMs = ms;
    return reply;
}

Reply Reply::withClose() const
{
    Reply reply = *this;
    reply.closeAfter = true;
    return reply;
}

Reply Reply::withReason(const QByteArray &phrase) const
{
    Reply reply = *this;
    reply.reason = phrase;
    return reply;
}

QByteArray Reply::headerValue(const QByteArray &name) const
{
    return findHeader(headers, name);
}

// ---------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // Lets the request travel as a signal argument through queued connections and signal spies.
    qRegisterMetaType<LoopbackHttpServer::RecordedRequest>();
    m_defaultReply = Reply::text(404, "No scripted reply for this path.");
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::acceptConnections);
    // Port 0 has the system choose a free one, so servers running side by side do not collide. A
    // failure only warns here; isListening() reports it.
    if (m_server->listen(QHostAddress::LocalHost, 0))
        m_port = m_server->serverPort();
    else
        qWarning("LoopbackHttpServer: cannot listen on 127.0.0.1: %s", qPrintable(m_server->errorString()));
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_server->close();
    // Deleted here while the server is still whole, not later as its QObject children. The list is
    // emptied first so that it never holds deleted pointers.
    const QList<LoopbackHttpConnection *> open = m_connections;
    m_connections.clear();
    qDeleteAll(open);
}

bool LoopbackHttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 LoopbackHttpServer::port() const
{
    return m_port;
}

QUrl LoopbackHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QUrl LoopbackHttpServer::url(const QString &pathAndQuery) const
{
    // Adds the slash a caller left out: "props?model=a" becomes "/props?model=a". An empty
    // argument gives the bare base URL.
    QString tail = pathAndQuery;
    if (!tail.isEmpty() && !tail.startsWith(QLatin1Char('/')))
        tail.prepend(QLatin1Char('/'));
    return QUrl(baseUrl().toString() + tail);
}

LoopbackHttpServer::Route &LoopbackHttpServer::routeFor(const QByteArray &method, const QString &pattern)
{
    // A method and pattern pair has one route, so replies queued and set for the same pair share
    // it. "*" is stored as an empty method, which matches any.
    const QByteArray key = method == "*" ? QByteArray() : method;
    for (Route &route : m_routes) {
        if (route.method == key && route.pattern == pattern)
            return route;
    }
    Route route;
    route.method = key;
    route.pattern = pattern;
    route.prefix = pattern.endsWith(QLatin1Char('*'));
    m_routes.push_back(std::move(route));
    return m_routes.back();
}

// Replaces a handler or an earlier standing reply. Replies already queued on the route stay and go
// out first.
void LoopbackHttpServer::respond(const QByteArray &method, const QString &pattern, const Reply &reply)
{
    Route &route = routeFor(method, pattern);
    route.hasStanding = true;
    route.standing = reply;
    route.handler = nullptr;
}

void LoopbackHttpServer::on(const QByteArray &method, const QString &pattern, Handler handler)
{
    Route &route = routeFor(method, pattern);
    // The counterpart of respond(): a route has either a standing reply or a handler, and the one
    // set last holds.
    route.hasStanding = false;
    route.standing = Reply();
    route.handler = std::move(handler);
}

// A queued reply is used once, in order, ahead of the route's handler or standing reply.
void LoopbackHttpServer::enqueue(const QByteArray &method, const QString &pattern, const Reply &reply)
{
    routeFor(method, pattern).queue.push_back(reply);
}

void LoopbackHttpServer::enqueue(const QByteArray &method, const QString &pattern, const QList<Reply> &replies)
{
    Route &route = routeFor(method, pattern);
    for (const Reply &reply : replies)
        route.queue.push_back(reply);
}

void LoopbackHttpServer::setDefaultReply(const Reply &reply)
{
    m_defaultReply = reply;
}

void LoopbackHttpServer::clearRoutes()
{
    // Queued replies go with their routes; the default reply and the recorded requests remain.
    m_routes.clear();
}

// Compares the exact path without its query and keeps the order of arrival.
QList<RecordedRequest> LoopbackHttpServer::requestsTo(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

int LoopbackHttpServer::openConnectionCount() const
{
    return int(m_connections.size());
}

bool LoopbackHttpServer::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // What is waited for may have happened already, and then no further signal would wake the
    // loop.
    if (done())
        return true;
    // An event loop woken by our own signals, not QTest::qWaitFor: that one
    // sleeps between rounds and would slow every transfer it overlaps.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    // The condition is tested again on these two signals. If it comes true in some other way, that
    // shows only in the last check, after the timeout.
    connect(this, &LoopbackHttpServer::requestReceived, &loop, check);
    connect(this, &LoopbackHttpServer::connectionAccepted, &loop, check);
    timer.start(timeoutMs);
    loop.exec();
    return done();
}

bool LoopbackHttpServer::waitForRequests(int count, int timeoutMs)
{
    return waitUntil([&] { return requestCount() >= count; }, timeoutMs);
}

bool LoopbackHttpServer::waitForConnections(int count, int timeoutMs)
{
    return waitUntil([&] { return connectionCount() >= count; }, timeoutMs);
}

void LoopbackHttpServer::closeAllConnections()
{
    // Works on a copy because abortNow() leads to connectionGone(), which removes entries from
    // m_connections during the loop.
    const QList<LoopbackHttpConnection *> open = m_connections;
    for (LoopbackHttpConnection *connection : open)
        connection->abortNow();
}

bool LoopbackHttpServer::isAnswering(int index) const
{
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [index](const LoopbackHttpConnection *connection) { return connection->isAnswering(index); });
}

bool LoopbackHttpServer::divertStream(int index, const QList<QByteArray> &chunks)
{
    // At most one connection is answering a given index, so the search stops at the first that
    // accepts. False means the reply has ended or is not a stream.
    for (LoopbackHttpConnection *connection : std::as_const(m_connections)) {
        if (connection->divert(index, chunks))
            return true;
    }
    return false;
}

void LoopbackHttpServer::stopListening()
{
    // The listener closes first, so a client that reconnects as soon as its connection drops is
    // turned away.
    m_server->close();
    closeAllConnections();
}

void LoopbackHttpServer::acceptConnections()
{
    // One newConnection signal can stand for several waiting sockets, so all are taken. Ids start
    // at 1, and the connection is in the list before its signal goes out.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const int id = ++m_connectionsAccepted;
        m_connections.append(new LoopbackHttpConnection(this, socket, id));
        Q_EMIT connectionAccepted(id);
    }
}

void LoopbackHttpServer::connectionGone(LoopbackHttpConnection *connection)
{
    // Only forgets the pointer; the connection deletes itself.
    m_connections.removeOne(connection);
}

Reply LoopbackHttpServer::replyFor(RecordedRequest &request)
{
    // The place the request will take in m_requests once recordRequest() appends it.
    request.index = int(m_requests.size());
    Route *best = nullptr;
    qsizetype bestRank = -1;
    for (Route &route : m_routes) {
        if (!route.method.isEmpty() && route.method != request.method)
            continue;
        // A route whose queue has run dry and that has nothing else is passed over, so the request
        // falls back to a wider pattern or the default reply.
        if (route.queue.empty() && !route.hasStanding && !route.handler)
            continue;
        qsizetype rank = -1;
        if (route.prefix) {
            const QString stem = route.pattern.chopped(1);
            if (request.path.startsWith(stem))
                rank = stem.size();
        } else if (request.path == route.pattern) {
            rank = std::numeric_limits<qsizetype>::max();
        }
        // Later registrations win ties, so a test can override a general route.
        if (rank >= 0 && rank >= bestRank) {
            best = &route;
            bestRank = rank;
        }
    }
    if (!best) {
        request.scripted = false;
        return m_defaultReply;
    }
    request.scripted = true;
    if (!best->queue.empty()) {
        Reply reply = best->queue.front();
        best->queue.pop_front();
        return reply;
    }
    if (best->handler) {
        // A copy: the handler may add routes and move the one it lives in.
        const Handler handler = best->handler;
        // An exception must not pass through Qt's event loop; it becomes a 500 with its message as
        // the body. `best` is not used again after the handler has run, since the routes may have
        // changed.
        try {
            return handler(request);
        } catch (const std::exception &error) {
            qWarning("LoopbackHttpServer: handler for %s %s threw: %s", request.method.constData(),
                     qPrintable(request.path), error.what());
            return Reply::text(500, error.what());
        }
    }
    return best->standing;
}

void LoopbackHttpServer::recordRequest(const RecordedRequest &request)
{
    // Stored before the signal, so slots and the waiting functions already find the request in the
    // record.
    m_requests.append(request);
    Q_EMIT requestReceived(request);
}
