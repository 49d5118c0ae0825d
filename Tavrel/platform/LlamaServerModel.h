#pragma once

#include "Tavrel/platform/OnDeviceModel.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <optional>

// Time-outs and reply caps of a LlamaServerModel.
struct LlamaServerLimits {
    // Without a byte for this long, a count or a read of the context fails.
    std::chrono::milliseconds requestTimeout{15'000};
    // Without a byte for this long, a generation fails. Long, because a
    // server on a CPU may think a while over a long prompt.
    std::chrono::milliseconds generationTimeout{180'000};
    qint64 maximumReplyBytes = 8'000'000;
    qint64 maximumStreamBytes = 32'000'000;
};

// The on-device model on this desktop: a local model server speaking the
// llama.cpp server protocol. "GET /props" gives the context size (read once
// per object), "POST /tokenize" the token counts, and
// "POST /v1/chat/completions" with "stream": true the answers. Redirects are
// never followed, replies are capped while they are read and every request
// has a time-out.
class LlamaServerModel : public OnDeviceModel {
public:
    using Limits = LlamaServerLimits;

    // Added to the tokens of instructions text for the role markers around a
    // system message.
    static constexpr qint64 instructionFramingTokens = 8;

    // `baseUrl` nothing, or one that is neither https nor http on a loopback
    // host: every operation fails as unavailable.
    explicit LlamaServerModel(std::optional<QUrl> baseUrl, Guardrails guardrails = Guardrails::standard,
                              Limits limits = Limits());

    Guardrails guardrails() const override { return m_guardrails; }
    QCoro::Task<qint64> contextSize(Cancellation::Token token = {}) override;
    QCoro::Task<qint64> tokenCount(QString text, Cancellation::Token token = {}) override;
    QCoro::Task<qint64> tokenCount(OnDeviceInstructions instructions, Cancellation::Token token = {}) override;
    QCoro::Task<OnDeviceResponse> generate(OnDeviceRequest request, OnDeviceSnapshotHandler onSnapshot,
                                           Cancellation::Token token = {}) override;

    // The chat request body for `request` (exposed for tests and tools).
    static QByteArray chatBody(const OnDeviceRequest &request);

private:
    QUrl endpoint(const QString &path) const;
    QCoro::Task<QJsonObject> fetchJson(QString path, QByteArray verb, QByteArray body, Cancellation::Token token);

    std::optional<QUrl> m_baseUrl;
    Guardrails m_guardrails;
    Limits m_limits;
    std::optional<qint64> m_contextSize;
};
