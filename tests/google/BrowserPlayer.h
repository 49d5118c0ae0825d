#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <QUrl>

// Plays the user's web browser against the sign-in's loopback listener: one
// raw TCP connection that sends bytes and collects whatever comes back.
class BrowserPlayer {
public:
    explicit BrowserPlayer(quint16 port);

    // False when nothing listens on the port.
    bool open();
    void send(const QByteArray &bytes);
    // Runs the event loop until the listener closes the connection.
    bool waitUntilClosed(int timeoutMs = 5000);
    void close();
    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    QByteArray received() const { return m_received; }

    // The listener's port, read from the consent page's redirect_uri.
    static quint16 portOf(const QUrl &consentUrl);
    static QString queryItem(const QUrl &url, const QString &name);
    // A well-formed redirect carrying `query`.
    static QByteArray callback(quint16 port, const QString &query);
    // Sends one request on a new connection and returns the answer.
    static QByteArray exchange(quint16 port, const QByteArray &request);

private:
    quint16 m_port;
    QTcpSocket m_socket;
    QByteArray m_received;
};
