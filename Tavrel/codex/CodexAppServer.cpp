/*
 * Talks to a Codex "app-server" child over its standard streams, one JSON object per line each
 * way. The constructor starts the child and completes the handshake, so request() can be used as
 * soon as the object exists; close(), which the destructor also calls, ends the child. request()
 * writes through send() and reads lines until the reply with its own id arrives. What was read
 * past that reply stays in m_buffer for the next request, with m_lineStart and m_searched marking
 * the place.
 */
#include "Tavrel/codex/CodexAppServer.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/codex/BridgeFailure.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <QJsonDocument>

namespace {

constexpr qint64 bufferCap = 150'000'000;
const QString refusal = QStringLiteral("Tavrel does not accept server-initiated tools");

// The application's version, given by the build.
QString clientVersion()
{
    return BundleInfo::version();
}

// Gives timeouts, oversized data and failed writes a message that fits a conversation with the
// server; other kinds are left to BridgeFailure.
[[noreturn]] void rethrowFromServer(const ChildProcessError &error)
{
    switch (error.kind()) {
    case ChildProcessError::Kind::timedOut:
        throw BridgeError(L("Codex ne répond pas."));
    case ChildProcessError::Kind::outputTooLarge:
        throw BridgeError(L("La conversation est trop volumineuse."));
    case ChildProcessError::Kind::inputFailed:
        throw BridgeError(L("Codex a fermé la connexion."));
    default:
        BridgeFailure::rethrow(error);
    }
}

} // namespace

CodexAppServer::CodexAppServer(const QString &executable, const BridgeOptions &options, Cancellation::Token token)
    : m_options(options), m_token(token)
{
    ZefraCodexSession::prepare();
    ChildProcess::Options child;
    child.program = executable;
    child.arguments =
        ZefraCodexSession::configuration() + QStringList{QStringLiteral("app-server"), QStringLiteral("--stdio")};
    child.environment = ZefraCodexSession::environment();
    child.grace = options.grace;
    try {
        m_process = std::make_unique<ChildProcess>(child, std::move(token));
    } catch (const ChildProcessError &error) {
        BridgeFailure::rethrow(error);
    }
    const QJsonObject clientInfo{
        {QStringLiteral("name"), QStringLiteral("tavrel")},
        {QStringLiteral("title"), QStringLiteral("Tavrel")},
        {QStringLiteral("version"), clientVersion()},
    };
    // The handshake has a fixed order: the reply to "initialize" must arrive before "initialized"
    // is sent. The latter carries no id, so no reply is awaited, and an error in the former leaves
    // the constructor as an exception.
    request(QStringLiteral("initialize"), QJsonObject{{QStringLiteral("clientInfo"), clientInfo}});
    send(QJsonObject{{QStringLiteral("method"), QStringLiteral("initialized")},
                     {QStringLiteral("params"), QJsonObject()}});
}

CodexAppServer::~CodexAppServer()
{
    close();
}

void CodexAppServer::send(const QJsonObject &message)
{
    // Compact JSON contains no raw line break, so the newline added here is the only one and marks
    // the message's end.
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line.append('\n');
    try {
        m_process->write(line, ChildProcess::Clock::now() + m_options.requestTimeout, bufferCap - 1);
    } catch (const ChildProcessError &error) {
        rethrowFromServer(error);
    }
}

QJsonObject CodexAppServer::request(const QString &method, const QJsonObject &params)
{
    const qint64 id = ++m_counter;
    send(QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}});
    const ChildProcess::Deadline deadline = ChildProcess::Clock::now() + m_options.requestTimeout;
    for (;;) {
        // Checked at every line too: a server that only chatters must still time out.
        if (ChildProcess::Clock::now() >= deadline)
            throw BridgeError(L("Codex ne répond pas."));
        m_token.throwIfCancelled();
        const qsizetype end = m_buffer.indexOf('\n', m_searched);
        if (end < 0) {
            // Nothing up to here holds a newline, so the next search starts at the new bytes. For
            // example, with 1,000 bytes and a line begun at 900, the first 900 are removed,
            // m_searched becomes 100 and m_lineStart 0.
            m_searched = m_buffer.size();
            // Only the line begun stays: the output limit counts it alone, as
            // before, and each byte is moved at most once.
            if (m_lineStart > 0) {
                m_buffer.remove(0, m_lineStart);
                m_searched -= m_lineStart;
                m_lineStart = 0;
            }
            try {
                if (!m_process->read(m_buffer, std::chrono::milliseconds(500), deadline, bufferCap - 1))
                    throw BridgeError(L("Codex a fermé la connexion."));
            } catch (const ChildProcessError &error) {
                rethrowFromServer(error);
            }
            continue;
        }
        const QByteArray line = m_buffer.sliced(m_lineStart, end - m_lineStart);
        m_lineStart = end + 1;
        m_searched = m_lineStart;
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw BridgeError(L("Codex a envoyé une réponse illisible."));
        if (!document.isObject())
            continue;
        const QJsonObject message = document.object();
        const QJsonValue messageId = message.value(QStringLiteral("id"));
        // Replies to other ids do not match and are passed over. The comparison is between doubles
        // because QJsonValue hands numbers out that way.
        if (messageId.isDouble() && messageId.toDouble() == double(id)) {
            const QJsonValue error = message.value(QStringLiteral("error"));
            if (error.isObject()) {
                const QJsonValue text = error.toObject().value(QStringLiteral("message"));
                throw BridgeError(text.isString() ? text.toString() : L("Erreur Codex."));
            }
            const QJsonValue result = message.value(QStringLiteral("result"));
            return result.isObject() ? result.toObject() : QJsonObject();
        }
        // An id together with a method marks a request from the server. It is refused with an
        // error under the same id so that the server is not left waiting, and our own wait goes
        // on; messages without an id get no answer.
        if (message.contains(QStringLiteral("id")) && message.contains(QStringLiteral("method"))) {
            send(QJsonObject{
                {QStringLiteral("id"), messageId},
                {QStringLiteral("error"),
                 QJsonObject{{QStringLiteral("code"), -32601}, {QStringLiteral("message"), refusal}}},
            });
        }
    }
}

// Closing the input first lets the server end by itself within the grace, before stop().
// Exceptions are swallowed because the destructor comes through here, and the reset makes a second
// call do nothing.
void CodexAppServer::close()
{
    if (!m_process)
        return;
    m_process->closeInput();
    try {
        m_process->waitForExit(ChildProcess::Clock::now() + m_options.grace);
    } catch (...) {
        // Stopped by the wait itself; nothing is left to do.
    }
    m_process->stop();
    m_process.reset();
}
