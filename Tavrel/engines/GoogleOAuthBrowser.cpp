/*
 * Runs one browser sign-in from the consent page to the authorisation code. authorize() starts the
 * deadline, has listen() open a loopback port and the browser, then suspends until finished. Each
 * incoming connection collects bytes in m_connections until its request head is complete, and
 * answer() then checks it against m_state and m_port. A code, a denial, the deadline, a
 * cancellation and a listener or opener failure all end in finish(), which keeps the first outcome
 * and wakes the coroutine.
 */
#include "Tavrel/engines/GoogleOAuthBrowser.h"

#include "Tavrel/engines/GoogleOAuthClient.h"
#include "Tavrel/engines/OAuthProof.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <QCoroSignal>
#include <QDesktopServices>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// The length is computed from the body, 25 bytes for the accepted page and 16 for the other, so
// the browser knows where the page ends. A refusal by the user also gets the 200 page, because it
// is a well-formed callback.
QByteArray answerBytes(bool accepted)
{
    // The browser shows these pages; they are not localised on purpose.
    const QByteArray status = accepted ? QByteArrayLiteral("200 OK") : QByteArrayLiteral("400 Bad Request");
    const QByteArray body =
        accepted ? QByteArrayLiteral("You can return to Tavrel.") : QByteArrayLiteral("Invalid request.");
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

GoogleOAuthBrowser::Opener GoogleOAuthBrowser::desktopOpener()
{
    return [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

GoogleOAuthBrowser::GoogleOAuthBrowser(QObject *parent) : GoogleOAuthBrowser(Limits{}, parent) {}

GoogleOAuthBrowser::GoogleOAuthBrowser(Limits limits, QObject *parent) : QObject(parent), m_limits(limits)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        finish({{}, std::make_exception_ptr(BridgeError(L("La connexion a expiré. Veuillez réessayer.")))});
    });
}

GoogleOAuthBrowser::~GoogleOAuthBrowser()
{
    // Sockets are children: they go with the object, without their handlers.
    for (QTcpSocket *socket : m_connections.keys())
        QObject::disconnect(socket, nullptr, this, nullptr);
}

qint64 GoogleOAuthBrowser::bufferedBytes() const
{
    qint64 total = 0;
    for (const QByteArray &buffer : m_connections)
        total += buffer.size();
    return total;
}

QCoro::Task<QString> GoogleOAuthBrowser::authorize(GoogleOAuthConfiguration configuration, QString state,
                                                   QString challenge, Opener openBrowser, Cancellation::Token token)
{
    token.throwIfCancelled();
    // Must be set before the cancellation handler, the timer and the listener exist: finish()
    // ignores its call and accept() turns connections away while this is false.
    m_pending = true;
    m_outcome.reset();
    m_state = state;
    QPointer<GoogleOAuthBrowser> guard(this);
    // The cancel may come from another thread: finish on this one.
    Cancellation::Registration cancelled = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(
                guard.data(),
                [guard] {
                    if (guard)
                        guard->finish({{}, std::make_exception_ptr(CancellationError())});
                },
                Qt::QueuedConnection);
    });
    // Started before the browser opens, so the default 180,000 ms, three minutes, cover the whole
    // time the user spends on the consent page.
    m_deadline.start(m_limits.deadline);
    listen(configuration, challenge, openBrowser);

    // listen() may already have ended the attempt, for instance when the opener returned false.
    // The outcome is then taken without suspending.
    if (!m_outcome)
        co_await qCoro(this, &GoogleOAuthBrowser::finished);
    cancelled.reset();
    const Outcome outcome = *m_outcome;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return outcome.code;
}

void GoogleOAuthBrowser::listen(const GoogleOAuthConfiguration &configuration, const QString &challenge,
                                const Opener &openBrowser)
{
    auto *listener = new QTcpServer(this);
    // Port 0 lets the system pick a free port, and binding to the loopback address keeps other
    // machines from connecting.
    if (!listener->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        delete listener;
        finish({{}, std::make_exception_ptr(BridgeError(L("La connexion sécurisée n’a pas pu démarrer.")))});
        return;
    }
    m_listener = listener;
    connect(listener, &QTcpServer::newConnection, this, &GoogleOAuthBrowser::accept);
    connect(listener, &QTcpServer::acceptError, this, [this] {
        finish({{}, std::make_exception_ptr(BridgeError(L("La connexion sécurisée n’a pas pu démarrer.")))});
    });

    // finish() does not clear this flag, so one object opens the browser at most once and a new
    // attempt needs a new object.
    if (m_opened)
        return;
    m_port = listener->serverPort();
    m_opened = true;
    m_redirectURI =
        QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + QLatin1String(OAuthProof::callbackPath);
    const QUrl consent = GoogleOAuthClient::consentUrl(configuration, m_redirectURI, challenge, m_state);
    if (!consent.isValid() || !openBrowser || !openBrowser(consent))
        finish({{}, std::make_exception_ptr(BridgeError(L("Le navigateur n’a pas pu être ouvert.")))});
}

void GoogleOAuthBrowser::accept()
{
    if (!m_listener)
        return;
    // One signal may stand for several waiting connections. The listener is tested again on each
    // turn because receive() below can complete the sign-in, and finish() then sets it to null.
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        // Owned here, not by the listener, so that an answer being sent
        // survives the listener's closing.
        socket->setParent(this);
        // With the default limit of eight, a ninth simultaneous connection is aborted at once and
        // never gets a buffer.
        if (!m_pending || m_connections.size() >= m_limits.maximumConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_connections.insert(socket, QByteArray());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { receive(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { peerClosed(socket); });
        // A close by the peer also arrives here as an error, but it is left to peerClosed(), which
        // first reads what is still waiting; dropping the socket here would lose a last request.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError && m_connections.contains(socket))
                drop(socket);
        });
        // Frees the slot of a client that connects and never completes its request. The socket is
        // the timer's context, so the timer cannot fire for a deleted one.
        QTimer::singleShot(m_limits.connectionLifetime, socket, [this, socket] {
            if (m_connections.contains(socket))
                drop(socket);
        });
        // Bytes that came in before readyRead was connected may not be signalled again, so they
        // are read now.
        if (socket->bytesAvailable() > 0)
            receive(socket);
    }
}

void GoogleOAuthBrowser::receive(QTcpSocket *socket)
{
    auto entry = m_connections.find(socket);
    if (entry == m_connections.end())
        return;
    // This refers into the hash, so it must not be used once drop() or answer() has removed the
    // entry.
    QByteArray &buffer = *entry;
    const qint64 maximum = m_limits.maximumRequestBytes;
    while (socket->bytesAvailable() > 0) {
        // Never more than one byte past the cap is held.
        buffer += socket->read(maximum + 1 - buffer.size());
        // With the default cap of 8192 and 8000 bytes held, the read takes at most 193. A total of
        // 8192 is still accepted, while 8193 proves the request too long.
        if (buffer.size() > maximum) {
            drop(socket);
            return;
        }
    }
    // The blank line ends the HTTP head, which is all the callback needs. Until it arrives the
    // bytes stay in the buffer for the next readyRead.
    if (!buffer.contains("\r\n\r\n"))
        return;
    // Copied because answer() removes the hash entry that holds the buffer.
    const QByteArray request = buffer;
    answer(socket, request);
}

void GoogleOAuthBrowser::answer(QTcpSocket *socket, const QByteArray &request)
{
    const OAuthProof::Callback callback = OAuthProof::callback(QString::fromUtf8(request), m_state, m_port);
    // Must come before finish(), which aborts every socket still tracked and would cut off the
    // page being sent. From here the socket deletes itself once disconnected.
    m_connections.remove(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(answerBytes(callback.kind != OAuthProof::Callback::Kind::invalid));
    // Handed to the system now: the sign-in may end, and this object go,
    // before the event loop would have written it.
    socket->flush();
    socket->disconnectFromHost();

    switch (callback.kind) {
    // The attempt stays pending after a bad request, so the real redirect can still arrive on
    // another connection.
    case OAuthProof::Callback::Kind::invalid:
        return;
    case OAuthProof::Callback::Kind::denied:
        finish({{}, std::make_exception_ptr(BridgeError(L("La connexion a été annulée.")))});
        return;
    case OAuthProof::Callback::Kind::code:
        finish({callback.code, nullptr});
        return;
    }
}

// The entry and the handlers go first because abort() can emit disconnected at once, which would
// lead through peerClosed() back here. Deletion is deferred since the caller may be one of the
// socket's own signals.
void GoogleOAuthBrowser::drop(QTcpSocket *socket)
{
    m_connections.remove(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void GoogleOAuthBrowser::peerClosed(QTcpSocket *socket)
{
    // What arrived just before the close still counts.
    if (socket->bytesAvailable() > 0)
        receive(socket);
    // receive() may have answered or dropped the socket already, in which case it is no longer
    // tracked and must be left alone.
    if (m_connections.contains(socket))
        drop(socket);
}

// The first caller wins: a deadline or cancellation that comes after a code finds m_pending false
// and changes nothing.
void GoogleOAuthBrowser::finish(Outcome outcome)
{
    if (!m_pending)
        return;
    m_pending = false;
    m_outcome = std::move(outcome);
    m_deadline.stop();
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    // A copy of the keys, because drop() removes entries from the hash during the loop.
    const QList<QTcpSocket *> open = m_connections.keys();
    for (QTcpSocket *socket : open)
        drop(socket);
    // Queued: the waiting coroutine must not resume, and perhaps destroy this
    // object, from inside one of its own handlers.
    QMetaObject::invokeMethod(this, &GoogleOAuthBrowser::finished, Qt::QueuedConnection);
}
