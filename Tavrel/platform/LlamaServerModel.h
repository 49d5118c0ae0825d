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

class LlamaServerState;
struct ProviderReply;

// The on-device model on this desktop: a local model server speaking the
// llama.cpp server protocol. "GET /props" gives the context size (kept per
// server until it is seen gone), "POST /tokenize" the token counts, and
// "POST /v1/chat/completions" with "stream": true the answers, one at a time
// per server. A router ("role": "router", several models behind it) is used
// when it serves exactly one model, named in every request. A thinking
// model is asked not to think; while it thinks anyway, the request's
// `onWaiting` is told true, then false once its answer begins. Redirects are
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

    // The chat request body for `request` (exposed for tests and tools);
    // `model` is named for a router.
    static QByteArray chatBody(const OnDeviceRequest &request, const QString &model = QString());

    // The context size a "/props" reply gives; 0 when none.
    static qint64 contextSizeOf(const QJsonObject &props);
    // The one model a "/v1/models" reply lists; nothing when it lists none
    // or several.
    static std::optional<QString> onlyModel(const QJsonObject &models);
    // Why a server that wants an API key, or serves several models, cannot
    // be used.
    static QString keyRequiredText();
    static QString severalModelsText();
    // Why a thinking model gave no answer: its reasoning used up the tokens
    // the answer was given.
    static QString reasoningSpentText();

private:
    QUrl endpoint(const QString &path, const QString &model = QString()) const;
    QCoro::Task<ProviderReply> exchange(QUrl url, QByteArray verb, QByteArray body, Cancellation::Token token);
    QCoro::Task<QJsonObject> fetchJson(QUrl url, Cancellation::Token token);
    // A POST that names the router's model, learning it on the first refusal.
    // `large`: the body and the reply are made, written and read on a
    // worker, `content` (when not null) put in the body there.
    QCoro::Task<QJsonObject> postJson(QString path, QJsonObject body, Cancellation::Token token, bool large = false,
                                      QString content = {});
    QCoro::Task<void> learnRouting(Cancellation::Token token);

    std::optional<QUrl> m_baseUrl;
    Guardrails m_guardrails;
    Limits m_limits;
    std::shared_ptr<LlamaServerState> m_state;
};
