/*
 * Makes a short-lived EC certificate with the openssl tool, then listens on a loopback port and
 * turns each accepted descriptor into a server-side TLS socket. A connection begins in plain text:
 * the CONNECT head is collected, a plain socket to the backend is opened, the 200 goes out, and
 * only then does TLS start on the same client socket. After that, decrypted bytes go to the
 * backend and its answers return encrypted. A setup step that fails ends the constructor with
 * m_server still null.
 */
#include "tests/support/LoopbackTlsProxy.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Hands the descriptor over instead of making a QTcpSocket of it.
class DescriptorServer : public QTcpServer {
public:
    // Must be set before listen(): incomingConnection() calls it unchecked, and an empty
    // std::function throws.
    std::function<void(qintptr)> onDescriptor;

protected:
    void incomingConnection(qintptr descriptor) override { onDescriptor(descriptor); }
};

} // namespace

LoopbackTlsProxy::LoopbackTlsProxy(quint16 backendPort, const QStringList &names, QObject *parent)
    : QObject(parent), m_backendPort(backendPort)
{
    // The names "a.test" and "b.test" give "subjectAltName=DNS:a.test,DNS:b.test"; the first one
    // is also the CN.
    QStringList alternatives;
    for (const QString &name : names)
        alternatives.append(QStringLiteral("DNS:") + name);
    const QString key = m_dir.filePath(QStringLiteral("key.pem"));
    const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                   QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + names.value(0),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + alternatives.join(QLatin1Char(','))});
    // waitForFinished() also returns false when openssl could not be started.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return;
    QFile certFile(cert), keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return;
    m_certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    m_key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);

    auto *server = new DescriptorServer;
    server->setParent(this);
    server->onDescriptor = [this](qintptr descriptor) { accept(descriptor); };
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        delete server;
        return;
    }
    m_server = server;
}

LoopbackTlsProxy::~LoopbackTlsProxy() = default;

quint16 LoopbackTlsProxy::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void LoopbackTlsProxy::accept(qintptr descriptor)
{
    auto *client = new QSslSocket(this);
    if (!client->setSocketDescriptor(descriptor)) {
        delete client;
        return;
    }
    client->setLocalCertificate(m_certificate);
    client->setPrivateKey(m_key);
    // Both are shared by the handlers below, so they live as long as the connections. The QPointer
    // turns null once the backend socket is deleted.
    auto head = std::make_shared<QByteArray>();
    auto backend = std::make_shared<QPointer<QTcpSocket>>();

    auto pipeToBackend = [client, backend] {
        if (*backend && client->isEncrypted())
            (*backend)->write(client->readAll());
    };
    connect(client, &QSslSocket::readyRead, this, [this, client, head, backend, pipeToBackend] {
        if (client->isEncrypted()) {
            pipeToBackend();
            return;
        }
        // A backend without encryption means the handshake is under way: these bytes are no longer
        // part of the head.
        if (*backend)
            return;
        *head += client->readAll();
        // The head may come in several pieces, so it is kept until its blank line arrives.
        const qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // "CONNECT a.test:443 HTTP/1.1" records "a.test:443"; the bytes go to m_backendPort
        // whatever the host.
        const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
        if (words.size() < 2 || words.first() != "CONNECT") {
            client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        m_tunnels.append(words.at(1));
        auto *upstream = new QTcpSocket(client);
        *backend = upstream;
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // disconnectFromHost() first sends what is still queued, so the end of an answer is kept.
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, m_backendPort);
        // The 200 must leave in plain text, hence written and flushed before encryption starts.
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        client->flush();
        client->startServerEncryption();
    });
    // Sends on what was already decrypted when the handshake ended.
    connect(client, &QSslSocket::encrypted, this, pipeToBackend);
    connect(client, &QSslSocket::disconnected, this, [this, client, backend] {
        ++m_closed;
        if (*backend)
            (*backend)->disconnectFromHost();
        // Deleted later because this runs inside the client's own signal; the backend socket, its
        // child, goes with it.
        client->deleteLater();
    });
}
