#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

class QTcpServer;

// An HTTP CONNECT proxy on 127.0.0.1 that terminates TLS for any tunnelled
// host with a test certificate and passes the decrypted bytes to a plain
// loopback server (LoopbackHttpServer). A client then asks for
// "https://updates.test/…" through the proxy and really speaks TLS, with
// the certificate trusted through its own configuration only.
//
// The certificate is made at construction by `openssl req` for the names
// given (valid() is false when openssl is missing).
class LoopbackTlsProxy : public QObject {
    Q_OBJECT
public:
    LoopbackTlsProxy(quint16 backendPort, const QStringList &names, QObject *parent = nullptr);
    ~LoopbackTlsProxy() override;

    bool valid() const { return !m_certificate.isNull() && m_server != nullptr; }
    quint16 port() const;
    QSslCertificate certificate() const { return m_certificate; }
    // "host:port" of every CONNECT received, in order.
    QList<QByteArray> tunnels() const { return m_tunnels; }
    // Tunnels whose TLS session was closed from either end.
    int closedTunnels() const { return m_closed; }

private:
    void accept(qintptr descriptor);

    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QTcpServer *m_server = nullptr;
    quint16 m_backendPort;
    QList<QByteArray> m_tunnels;
    int m_closed = 0;
};
