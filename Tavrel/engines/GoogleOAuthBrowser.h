#pragma once

#include "Tavrel/engines/GoogleOAuthConfiguration.h"
#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

// The interactive half of one Google sign-in: opens the consent page in the
// user's browser and waits on 127.0.0.1 for the redirect that carries the
// authorisation code, answering the browser with a short plain-text page.
// One object serves one authorize(); it lives on one thread (the main one).
class GoogleOAuthBrowser : public QObject {
    Q_OBJECT
public:
    // Hands a URL to the user's browser; false when it could not.
    using Opener = std::function<bool(const QUrl &)>;

    struct Limits {
        std::chrono::milliseconds deadline{180'000};
        std::chrono::milliseconds connectionLifetime{10'000};
        int maximumConnections = 8;
        qint64 maximumRequestBytes = 8'192;
    };

    // The desktop's default browser, through QDesktopServices.
    static Opener desktopOpener();

    explicit GoogleOAuthBrowser(QObject *parent = nullptr);
    explicit GoogleOAuthBrowser(Limits limits, QObject *parent = nullptr);
    ~GoogleOAuthBrowser() override;

    // The authorisation code. Throws BridgeError (listener failure, opener
    // refusal, deadline, the user declining) or CancellationError.
    QCoro::Task<QString> authorize(GoogleOAuthConfiguration configuration, QString state, QString challenge,
                                   Opener openBrowser, Cancellation::Token token = {});

    // "http://127.0.0.1:<port>/oauth/callback" once listening; kept after the
    // end for the token exchange, which must repeat it.
    QString redirectURI() const { return m_redirectURI; }
    bool isListening() const { return m_listener != nullptr; }
    int trackedConnections() const { return int(m_connections.size()); }
    // Bytes received on connections whose request head is not complete yet.
    qint64 bufferedBytes() const;

Q_SIGNALS:
    void finished();

private:
    struct Outcome {
        QString code;
        std::exception_ptr error;
    };

    void listen(const GoogleOAuthConfiguration &configuration, const QString &challenge, const Opener &openBrowser);
    void finish(Outcome outcome);
    void accept();
    void receive(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const QByteArray &buffer);
    void drop(QTcpSocket *socket);
    void peerClosed(QTcpSocket *socket);

    Limits m_limits;
    QTcpServer *m_listener = nullptr;
    QTimer m_deadline;
    QHash<QTcpSocket *, QByteArray> m_connections;
    bool m_pending = false;
    bool m_opened = false;
    std::optional<Outcome> m_outcome;
    QString m_state;
    quint16 m_port = 0;
    QString m_redirectURI;
};
