/*
 * Plays one TCP connection from the browser's side: a readyRead handler appends what arrives to a
 * buffer, and exchange() chains connecting, sending, waiting for the peer to close and returning
 * that buffer.
 */
#include "BrowserPlayer.h"

#include <QHostAddress>
#include <QSignalSpy>
#include <QUrlQuery>

BrowserPlayer::BrowserPlayer(quint16 port) : m_port(port)
{
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this] { m_received += m_socket.readAll(); });
}

bool BrowserPlayer::open()
{
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_port);
    return m_socket.waitForConnected(5000);
}

void BrowserPlayer::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
    // Ends once the write buffer is empty or a wait fails, so a dropped connection can't keep it
    // looping.
    while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(5000)) {
    }
}

bool BrowserPlayer::waitUntilClosed(int timeoutMs)
{
    if (isClosed())
        return true;
    QSignalSpy closed(&m_socket, &QTcpSocket::disconnected);
    return closed.wait(timeoutMs) || isClosed();
}

void BrowserPlayer::close()
{
    m_socket.disconnectFromHost();
}

quint16 BrowserPlayer::portOf(const QUrl &consentUrl)
{
    // With no port in the address QUrl gives -1, which the cast turns into 65535.
    return quint16(QUrl(queryItem(consentUrl, QStringLiteral("redirect_uri"))).port());
}

QString BrowserPlayer::queryItem(const QUrl &url, const QString &name)
{
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

QByteArray BrowserPlayer::callback(quint16 port, const QString &query)
{
    return "GET /oauth/callback?" + query.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nUser-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n";
}

QByteArray BrowserPlayer::exchange(quint16 port, const QByteArray &request)
{
    BrowserPlayer player(port);
    // No connection and a close without an answer look the same to the caller: both give an empty
    // result.
    if (!player.open())
        return {};
    player.send(request);
    player.waitUntilClosed();
    return player.received();
}
