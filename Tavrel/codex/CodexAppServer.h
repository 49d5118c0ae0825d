#pragma once

#include "Tavrel/codex/BridgeOptions.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/ChildProcess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

// A client of the Codex app server ("app-server --stdio"): one compact JSON
// object per line, requests with ids counted from 1, every request of the
// server refused, its notifications ignored. Used by one thread; blocking.
class CodexAppServer {
public:
    // Starts the server in the private Codex home and completes the
    // handshake. Throws BridgeError, FileError or CancellationError.
    CodexAppServer(const QString &executable, const BridgeOptions &options, Cancellation::Token token);
    // Closes when close() was not called.
    ~CodexAppServer();
    CodexAppServer(const CodexAppServer &) = delete;
    CodexAppServer &operator=(const CodexAppServer &) = delete;

    // The "result" object of the matching response, or an empty object.
    QJsonObject request(const QString &method, const QJsonObject &params);
    void send(const QJsonObject &message);
    // Ends the server: its input is closed, then it gets the grace to exit
    // before it is stopped. Never fails.
    void close();

    qint64 counter() const { return m_counter; }

private:
    BridgeOptions m_options;
    Cancellation::Token m_token;
    std::unique_ptr<ChildProcess> m_process;
    QByteArray m_buffer;
    // Lines are taken from the buffer by position, and a line end is looked
    // for only in what came after the previous look: a long reply is read in
    // time that grows with its length, not its square.
    qsizetype m_lineStart = 0;
    qsizetype m_searched = 0;
    qint64 m_counter = 0;
};
