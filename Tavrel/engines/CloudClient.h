#pragma once

#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <optional>

// The one HTTP client of the hosted engines (Anthropic, Gemini, OpenAI,
// DeepSeek): one question with its recent history, the system instructions
// and an optional PNG image, sent as one JSON request without streaming.
namespace CloudClient {

inline constexpr int historyLimit = 20;
inline constexpr int maximumOutputTokens = 4096;

// A request ready to send.
struct Request {
    QNetworkRequest request;
    QByteArray method;
    QByteArray body;
};

struct Timeouts {
    std::chrono::milliseconds answer{240'000};
    std::chrono::milliseconds check{30'000};
};
Timeouts timeouts();
// Tests shorten them; the application keeps the defaults.
void setTimeouts(Timeouts timeouts);

// The messages of `history` that are sent: of the last 20, those with a
// text and the role "user" or "assistant".
QList<ChatMessage> selectedHistory(const QList<ChatMessage> &history);

// Throws BridgeError for an engine that is not hosted, or a Gemini model
// that cannot go into the URL path.
Request request(AIEngine provider, const QString &key, const QString &model, const QString &instructions,
                const QList<ChatMessage> &history, const QString &question,
                const std::optional<QByteArray> &image = std::nullopt);

// The GET that lists the provider's models with the key's headers.
Request checkRequest(AIEngine provider, const QString &key);

// Tests a key by listing the provider's models; any 2xx means it works.
QCoro::Task<void> check(AIEngine provider, QString key, Cancellation::Token token = {});

// The answer text of a reply. Throws BridgeError when the bytes are not JSON
// or hold no answer text.
QString decode(const QByteArray &data, AIEngine provider);

// Answers with the stored credential (a Google sign-in wins over a Gemini
// key). Every reply is handed to the provider metrics before its status is
// checked.
QCoro::Task<QString> answer(AIEngine provider, QString model, QString instructions, QList<ChatMessage> history,
                            QString question, std::optional<QByteArray> image = std::nullopt,
                            Cancellation::Token token = {});

// The provider response check: `status` absent means the reply was not HTTP.
void validate(std::optional<int> status, AIEngine provider);
inline void validate(const ProviderReply &reply, AIEngine provider)
{
    validate(reply.status, provider);
}

// The provider's key header ("x-api-key" with the API version for Claude,
// "x-goog-api-key" for Gemini, a bearer token otherwise).
void authenticate(QNetworkRequest &request, AIEngine provider, const QString &key);

} // namespace CloudClient
