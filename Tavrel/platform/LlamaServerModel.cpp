#include "Tavrel/platform/LlamaServerModel.h"

#include "Tavrel/platform/OffThread.h"

#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/LlamaServerState.h"
#include "Tavrel/platform/ServerSentEventReader.h"
#include "Tavrel/platform/ChatChunkScanner.h"
#include "Tavrel/platform/LocalModelAvailability.h"
#include "Tavrel/platform/TextUnits.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrlQuery>

using Kind = OnDeviceModelError::Kind;

namespace {

// Texts from this length on are counted with their JSON written and read on
// a worker: a hop costs less than that much JSON.
constexpr qsizetype largeTokenizedText = 64 * 1024;

OnDeviceModelError timedOut()
{
    return OnDeviceModelError(Kind::failed, L("Le modèle local n’a pas répondu à temps."));
}

// A failed exchange in the local model's own terms.
OnDeviceModelError localFailure(const ProviderHttpError &error)
{
    switch (error.reason()) {
    case ProviderHttpError::Reason::unreachable:
        return OnDeviceModelError(Kind::unavailable);
    case ProviderHttpError::Reason::timedOut:
        return timedOut();
    case ProviderHttpError::Reason::interrupted:
    case ProviderHttpError::Reason::tooLarge:
        break;
    }
    return OnDeviceModelError(Kind::failed);
}

ProviderHttp::Options exchangeOptions(std::chrono::milliseconds timeout, qint64 maximumBytes, Cancellation::Token token)
{
    ProviderHttp::Options options;
    options.timeout = timeout;
    options.maximumBytes = maximumBytes;
    options.token = std::move(token);
    return options;
}

bool isContextError(const QString &message, const QString &type)
{
    return type == QLatin1String("exceed_context_size_error") ||
           message.contains(QLatin1String("context size"), Qt::CaseInsensitive) ||
           message.contains(QLatin1String("context length"), Qt::CaseInsensitive) ||
           message.contains(QLatin1String("n_ctx"), Qt::CaseInsensitive);
}

// Longest server message shown, in characters.
constexpr qsizetype shownMessageLength = 200;

// A server's own message as a short line of plain text.
QString shownMessage(const QString &message)
{
    QString line;
    line.reserve(message.size());
    for (const QChar character : message)
        line.append(character.category() == QChar::Other_Control ? QLatin1Char(' ') : character);
    line = line.simplified();
    if (TextUnits::graphemeCount(line) <= shownMessageLength)
        return line;
    return TextUnits::graphemePrefix(line, shownMessageLength - 1) + QStringLiteral("…");
}

// Where an error came from: the reply to a request, or an event of a
// stream that had begun.
enum class ErrorSource { reply, stream };

// The error a server reports, in a reply body or a stream event:
// {"error": {"code", "message", "type"}} or {"error": "message"}.
OnDeviceModelError serverError(int status, const QByteArray &payload, ErrorSource source = ErrorSource::reply,
                               qint64 responseTokens = 0)
{
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    QJsonValue error = object.contains(QLatin1String("error")) ? object.value(QLatin1String("error")) : object;
    QString message = error.isString() ? error.toString() : error.toObject().value(QLatin1String("message")).toString();
    const QString type = error.toObject().value(QLatin1String("type")).toString();
    if (message.isEmpty() && object.isEmpty())
        message = QString::fromUtf8(payload.left(4096));
    if (status == 0)
        status = error.toObject().value(QLatin1String("code")).toInt();
    if (status == 401 || type == QLatin1String("authentication_error"))
        return OnDeviceModelError(Kind::unavailable, LlamaServerModel::keyRequiredText());
    // A request too long for the context is refused before its stream
    // begins. The same words inside a running stream mean the slots' shared
    // cache filled up: another request was running on the server.
    if (source == ErrorSource::stream && isContextError(message, type) &&
        type != QLatin1String("exceed_context_size_error"))
        return OnDeviceModelError(Kind::failed, L("Le serveur de modèle local traitait une autre demande en même "
                                                  "temps et a manqué de mémoire. Réessayez."));
    if (isContextError(message, type)) {
        // llama.cpp names its context and the prompt's tokens: a server
        // started too small is told apart from a text too long.
        const QJsonObject details = error.toObject();
        const qint64 context = details.value(QLatin1String("n_ctx")).toInteger();
        if (context > 0)
            return OnDeviceModelError::contextExceeded(
                context, details.value(QLatin1String("n_prompt_tokens")).toInteger() + responseTokens);
        return OnDeviceModelError(Kind::contextSizeExceeded);
    }
    if (status == 503 || type == QLatin1String("unavailable_error"))
        return OnDeviceModelError(Kind::unavailable,
                                  L("Le modèle local n’est pas encore prêt. Laissez le serveur de modèle local "
                                    "terminer son chargement, puis actualisez."));
    const QString shown = shownMessage(message);
    if (status > 0 && !shown.isEmpty())
        return OnDeviceModelError(Kind::failed, L("Le modèle local a renvoyé une erreur (%d) : %@", status, shown));
    if (status > 0)
        return OnDeviceModelError(Kind::failed, L("Le modèle local a renvoyé une erreur (%d).", status));
    return OnDeviceModelError(Kind::failed);
}

// Whether a 400 reply says the server is a router waiting for a model name
// ("model name is missing from the request").
bool asksForModel(const ProviderReply &reply)
{
    if (reply.status != 400)
        return false;
    const QByteArray body = reply.body.toLower();
    return body.contains("model") && (body.contains("missing") || body.contains("required"));
}

// The counts of an OpenAI "usage" object, completed by llama.cpp "timings".
std::optional<OnDeviceUsage> usageOf(const QJsonObject &chunk)
{
    const QJsonObject usage = chunk.value(QLatin1String("usage")).toObject();
    const QJsonObject timings = chunk.value(QLatin1String("timings")).toObject();
    if (usage.isEmpty() && timings.isEmpty())
        return std::nullopt;
    OnDeviceUsage result;
    const qint64 cacheN = timings.value(QLatin1String("cache_n")).toInteger();
    if (!usage.isEmpty()) {
        result.inputTokens = usage.value(QLatin1String("prompt_tokens")).toInteger();
        result.outputTokens = usage.value(QLatin1String("completion_tokens")).toInteger();
        const QJsonValue cached =
            usage.value(QLatin1String("prompt_tokens_details")).toObject().value(QLatin1String("cached_tokens"));
        result.cachedInputTokens = cached.isDouble() ? cached.toInteger() : cacheN;
    } else {
        result.cachedInputTokens = cacheN;
        result.inputTokens = timings.value(QLatin1String("prompt_n")).toInteger() + cacheN;
        result.outputTokens = timings.value(QLatin1String("predicted_n")).toInteger();
    }
    return result;
}

// One streamed chat completion being read.
struct ChatStream {
    OnDeviceSnapshotHandler onSnapshot;
    std::function<void(bool waiting)> onWaiting;
    Cancellation::Token token;
    QString content;
    QString finishReason;
    bool thinking = false; // reasoning arrived, and no answer text yet
    bool thought = false;  // reasoning arrived at all
    OnDeviceUsage usage;
    OnDeviceUsage deliveredUsage;
    qint64 pieces = 0;
    bool serverCounts = false;
    bool finished = false; // a finish_reason arrived
    bool done = false;     // the [DONE] marker arrived
    std::optional<OnDeviceModelError> failure;

    // A thinking model's reasoning is not the answer: the waiting line
    // stands while only reasoning arrives.
    void setThinking(bool now)
    {
        if (thinking == now)
            return;
        thinking = now;
        if (onWaiting)
            onWaiting(now);
    }

    void deliver()
    {
        deliveredUsage = usage;
        if (onSnapshot)
            onSnapshot(OnDeviceSnapshot{content, usage});
    }

    void append(const QString &piece)
    {
        if (piece.isEmpty())
            return;
        setThinking(false);
        content += piece;
        ++pieces;
        if (!serverCounts)
            usage.outputTokens = pieces;
        deliver();
    }

    // False once nothing more needs reading.
    bool handle(const QByteArray &field, const QByteArray &data)
    {
        if (token.isCancelled())
            return false;
        if (field == "error") {
            failure = serverError(0, data, ErrorSource::stream);
            return false;
        }
        if (data.trimmed() == "[DONE]") {
            done = true;
            return false;
        }
        // The commonest event, read without a whole parse.
        if (const std::optional<QString> piece = ChatChunkScanner::contentPiece(data)) {
            append(*piece);
            return !(finished && serverCounts);
        }
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            failure = OnDeviceModelError(Kind::failed);
            return false;
        }
        const QJsonObject chunk = document.object();
        if (chunk.contains(QLatin1String("error"))) {
            failure = serverError(0, data, ErrorSource::stream);
            return false;
        }
        if (const auto counts = usageOf(chunk)) {
            usage = *counts;
            serverCounts = true;
        }
        const QJsonObject choice = chunk.value(QLatin1String("choices")).toArray().first().toObject();
        const QJsonObject delta = choice.value(QLatin1String("delta")).toObject();
        if (!delta.value(QLatin1String("refusal")).toString().isEmpty()) {
            failure = OnDeviceModelError(Kind::refusal);
            return false;
        }
        if (content.isEmpty() && !delta.value(QLatin1String("reasoning_content")).toString().isEmpty()) {
            thought = true;
            setThinking(true);
        }
        append(delta.value(QLatin1String("content")).toString());
        const QString reason = choice.value(QLatin1String("finish_reason")).toString();
        if (reason == QLatin1String("content_filter")) {
            failure = OnDeviceModelError(Kind::guardrailViolation);
            return false;
        }
        if (!reason.isEmpty()) {
            finished = true;
            finishReason = reason;
        }
        // The counts come with the last chunk or right after it.
        return !(finished && serverCounts);
    }
};

} // namespace

LlamaServerModel::LlamaServerModel(std::optional<QUrl> baseUrl, Guardrails guardrails, Limits limits)
    : m_baseUrl(std::move(baseUrl)), m_guardrails(guardrails), m_limits(limits)
{
    if (m_baseUrl && !LocalModelAvailability::isAcceptable(*m_baseUrl))
        m_baseUrl.reset();
    if (m_baseUrl)
        m_state = LlamaServerState::of(*m_baseUrl);
}

QString LlamaServerModel::keyRequiredText()
{
    return L("Le serveur de modèle local demande une clé d’API (--api-key), que Tavrel n’envoie pas. Démarrez-le "
             "sans clé, puis actualisez.");
}

QString LlamaServerModel::reasoningSpentText()
{
    return L("Le modèle local a employé toute la place de sa réponse à réfléchir. Redémarrez le serveur de modèle "
             "local avec --reasoning-budget 0 pour qu’il réponde sans réfléchir.");
}

QString LlamaServerModel::severalModelsText()
{
    return L("Le serveur de modèle local sert plusieurs modèles. Démarrez-le avec un seul modèle (llama-server "
             "--model FICHIER.gguf), puis actualisez.");
}

QUrl LlamaServerModel::endpoint(const QString &path, const QString &model) const
{
    if (!m_baseUrl)
        throw OnDeviceModelError(Kind::unavailable);
    QUrl url = *m_baseUrl;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    url.setQuery(QString());
    if (!model.isEmpty())
        url.setQuery(QUrlQuery{{QStringLiteral("model"), model}});
    url.setFragment(QString());
    return url;
}

QCoro::Task<ProviderReply> LlamaServerModel::exchange(QUrl url, QByteArray verb, QByteArray body,
                                                      Cancellation::Token token)
{
    QNetworkRequest request(url);
    if (!body.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // Arguments of an awaited call are named first: g++ 12 destroys
    // temporaries inside a co_await expression too early.
    ProviderHttp::Options options = exchangeOptions(m_limits.requestTimeout, m_limits.maximumReplyBytes, token);
    try {
        co_return co_await ProviderHttp::send(std::move(request), std::move(verb), std::move(body),
                                              std::move(options));
    } catch (const ProviderHttpError &error) {
        if (error.reason() == ProviderHttpError::Reason::unreachable && m_state)
            m_state->forget();
        throw localFailure(error);
    }
}

QCoro::Task<QJsonObject> LlamaServerModel::fetchJson(QUrl url, Cancellation::Token token)
{
    QByteArray verb = QByteArrayLiteral("GET");
    QByteArray noBody;
    const ProviderReply reply = co_await exchange(std::move(url), std::move(verb), std::move(noBody), token);
    if (reply.status != 200)
        throw serverError(reply.status, reply.body);
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (!document.isObject())
        throw OnDeviceModelError(Kind::failed);
    co_return document.object();
}

QCoro::Task<QJsonObject> LlamaServerModel::postJson(QString path, QJsonObject body, Cancellation::Token token,
                                                    bool large, QString content)
{
    for (int attempt = 0;; ++attempt) {
        const QString model =
            m_state && m_state->routedModel ? *m_state->routedModel : QString();
        // Putting a text in a JSON object copies it: a long one, on a worker.
        const auto write = [body, content, model] {
            QJsonObject sent = body;
            if (!content.isNull())
                sent.insert(QStringLiteral("content"), content);
            if (!model.isEmpty())
                sent.insert(QStringLiteral("model"), model);
            return QJsonDocument(sent).toJson(QJsonDocument::Compact);
        };
        QUrl url = endpoint(path);
        QByteArray verb = QByteArrayLiteral("POST");
        QByteArray bytes;
        if (large) {
            QCoro::Task<QByteArray> writing = OffThread::run(write);
            bytes = co_await std::move(writing);
            token.throwIfCancelled();
        } else {
            bytes = write();
        }
        const ProviderReply reply = co_await exchange(std::move(url), std::move(verb), std::move(bytes), token);
        if (attempt == 0 && asksForModel(reply) && m_state && !m_state->routedModel) {
            co_await learnRouting(token);
            continue;
        }
        if (reply.status != 200)
            throw serverError(reply.status, reply.body);
        QJsonDocument document;
        if (large) {
            QCoro::Task<QJsonDocument> reading =
                OffThread::run([body = reply.body] { return QJsonDocument::fromJson(body); });
            document = co_await std::move(reading);
        } else {
            document = QJsonDocument::fromJson(reply.body);
        }
        if (!document.isObject())
            throw OnDeviceModelError(Kind::failed);
        co_return document.object();
    }
}

QCoro::Task<void> LlamaServerModel::learnRouting(Cancellation::Token token)
{
    QUrl propsUrl = endpoint(QStringLiteral("/props"));
    const QJsonObject props = co_await fetchJson(std::move(propsUrl), token);
    if (props.value(QLatin1String("role")).toString() != QLatin1String("router")) {
        m_state->routedModel = QString();
        const qint64 size = contextSizeOf(props);
        if (size > 0)
            m_state->contextSize = size;
        co_return;
    }
    QUrl modelsUrl = endpoint(QStringLiteral("/v1/models"));
    const QJsonObject models = co_await fetchJson(std::move(modelsUrl), token);
    const std::optional<QString> only = onlyModel(models);
    if (!only)
        throw OnDeviceModelError(Kind::unavailable, severalModelsText());
    m_state->routedModel = *only;
}

qint64 LlamaServerModel::contextSizeOf(const QJsonObject &props)
{
    QJsonValue size =
        props.value(QLatin1String("default_generation_settings")).toObject().value(QLatin1String("n_ctx"));
    if (size.isUndefined())
        size = props.value(QLatin1String("n_ctx"));
    return size.toInteger();
}

std::optional<QString> LlamaServerModel::onlyModel(const QJsonObject &models)
{
    const QJsonArray data = models.value(QLatin1String("data")).toArray();
    if (data.size() != 1)
        return std::nullopt;
    const QString name = data.first().toObject().value(QLatin1String("id")).toString();
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

QCoro::Task<qint64> LlamaServerModel::contextSize(Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!m_state)
        throw OnDeviceModelError(Kind::unavailable);
    if (m_state->contextSize)
        co_return *m_state->contextSize;
    if (!m_state->routedModel)
        co_await learnRouting(token);
    if (m_state->contextSize)
        co_return *m_state->contextSize;
    qint64 tokens = 0;
    if (m_state->routedModel && !m_state->routedModel->isEmpty()) {
        // A router's own properties carry no context: its model's do.
        QUrl url = endpoint(QStringLiteral("/props"), *m_state->routedModel);
        const QJsonObject props = co_await fetchJson(std::move(url), token);
        tokens = contextSizeOf(props);
    }
    if (tokens <= 0)
        throw OnDeviceModelError(Kind::failed);
    m_state->contextSize = tokens;
    co_return tokens;
}

QCoro::Task<qint64> LlamaServerModel::tokenCount(QString text, Cancellation::Token token)
{
    token.throwIfCancelled();
    if (text.isEmpty())
        co_return 0;
    if (m_state) {
        if (const std::optional<qint64> known = m_state->textTokens(text))
            co_return *known;
    }
    QJsonObject request{{QStringLiteral("add_special"), false}};
    QString path = QStringLiteral("/tokenize");
    // A long earlier answer: its request and its reply (an identifier per
    // token) are megabytes of JSON, not made, written or read on this thread.
    const bool large = text.size() >= largeTokenizedText;
    const QJsonObject reply = co_await postJson(std::move(path), std::move(request), token, large, text);
    const QJsonValue tokens = reply.value(QLatin1String("tokens"));
    if (!tokens.isArray())
        throw OnDeviceModelError(Kind::failed);
    const qint64 count = tokens.toArray().size();
    if (m_state)
        m_state->rememberTextTokens(text, count);
    co_return count;
}

QCoro::Task<qint64> LlamaServerModel::tokenCount(OnDeviceInstructions instructions, Cancellation::Token token)
{
    token.throwIfCancelled();
    // The same few instructions texts come back at every step of an agent.
    if (m_state) {
        if (const std::optional<qint64> known = m_state->instructionTokens(instructions.text))
            co_return *known + instructionFramingTokens;
    }
    const QString text = instructions.text;
    const qint64 tokens = co_await tokenCount(std::move(instructions.text), token);
    if (m_state)
        m_state->rememberInstructionTokens(text, tokens);
    co_return tokens + instructionFramingTokens;
}

QByteArray LlamaServerModel::chatBody(const OnDeviceRequest &request, const QString &model)
{
    QJsonArray messages;
    for (const OnDeviceTranscriptEntry &entry : request.transcript.entries) {
        QString role = QStringLiteral("user");
        if (entry.kind == OnDeviceTranscriptEntry::Kind::instructions)
            role = QStringLiteral("system");
        else if (entry.kind == OnDeviceTranscriptEntry::Kind::response)
            role = QStringLiteral("assistant");
        messages.append(QJsonObject{{QStringLiteral("role"), role}, {QStringLiteral("content"), entry.text}});
    }
    messages.append(
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), request.prompt}});
    QJsonObject body{
        {QStringLiteral("messages"), messages},
        {QStringLiteral("stream"), true},
        {QStringLiteral("stream_options"), QJsonObject{{QStringLiteral("include_usage"), true}}},
        // A thinking model's template thinks unless told not to, and its
        // thinking would use up the answer's tokens.
        {QStringLiteral("chat_template_kwargs"), QJsonObject{{QStringLiteral("enable_thinking"), false}}},
    };
    if (!model.isEmpty())
        body.insert(QStringLiteral("model"), model);
    if (request.options.temperature)
        body.insert(QStringLiteral("temperature"), *request.options.temperature);
    if (request.options.maximumResponseTokens)
        body.insert(QStringLiteral("max_tokens"), *request.options.maximumResponseTokens);
    QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    if (request.schema) {
        // Written in the schema's own order, which the server's grammar
        // follows (a QJsonObject would sort it).
        const QByteArray schema = request.schemaText.isEmpty()
                                      ? QJsonDocument(*request.schema).toJson(QJsonDocument::Compact)
                                      : request.schemaText;
        bytes.chop(1);
        bytes += R"(,"response_format":{"type":"json_schema","json_schema":{"schema":)" + schema + "}}}";
    }
    return bytes;
}

QCoro::Task<OnDeviceResponse> LlamaServerModel::generate(OnDeviceRequest request, OnDeviceSnapshotHandler onSnapshot,
                                                         Cancellation::Token token)
{
    token.throwIfCancelled();
    const QUrl url = endpoint(QStringLiteral("/v1/chat/completions"));
    // One generation at a time per server: the slots share one cache that
    // fits a single request.
    LlamaServerState::Turn turn = co_await LlamaServerState::takeTurn(m_state, token, request.options.onWaiting);
    for (int attempt = 0;; ++attempt) {
        const QString model = m_state->routedModel.value_or(QString());
        QNetworkRequest httpRequest(url);
        httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        httpRequest.setRawHeader("Accept", "text/event-stream");

        auto stream = std::make_shared<ChatStream>();
        stream->onSnapshot = onSnapshot;
        stream->onWaiting = request.options.onWaiting;
        stream->token = token;
        // However the stream ends, the waiting line it raised goes.
        const auto thinkingEnds = qScopeGuard([stream] { stream->setThinking(false); });
        auto events = std::make_shared<ServerSentEventReader>();
        ProviderHttp::Options options =
            exchangeOptions(m_limits.generationTimeout, m_limits.maximumStreamBytes, token);
        options.tooLargeText = L("La réponse du modèle local est trop longue.");
        // The answer is shown a frame at a time: reading faster than that
        // only wakes the interface thread for pieces nobody sees yet.
        options.pieceInterval = std::chrono::milliseconds(16);
        options.onPiece = [stream, events](const QByteArray &piece) {
            return events->feed(piece, [stream](const QByteArray &field, const QByteArray &data) {
                return stream->handle(field, data);
            });
        };
        // The body holds every earlier exchange sent: written on a worker,
        // not in the interface thread's frame that shows the question.
        // Without its waiting callback, which belongs to this thread.
        OnDeviceRequest written = request;
        written.options.onWaiting = nullptr;
        QCoro::Task<QByteArray> writing =
            OffThread::run([written = std::move(written), model] { return chatBody(written, model); });
        QByteArray body = co_await std::move(writing);
        token.throwIfCancelled();
        QByteArray verb = QByteArrayLiteral("POST");
        std::optional<ProviderReply> reply;
        try {
            reply = co_await ProviderHttp::send(std::move(httpRequest), std::move(verb), std::move(body),
                                                std::move(options));
        } catch (const ProviderHttpError &error) {
            if (error.reason() == ProviderHttpError::Reason::unreachable)
                m_state->forget();
            if (error.reason() == ProviderHttpError::Reason::tooLarge)
                throw OnDeviceModelError(Kind::failed, error.message());
            // A connection closed after the last piece still leaves a whole
            // answer: what arrived decides.
            if (error.reason() != ProviderHttpError::Reason::interrupted)
                throw localFailure(error);
        }
        token.throwIfCancelled();
        if (reply && attempt == 0 && asksForModel(*reply) && !m_state->routedModel) {
            co_await learnRouting(token);
            continue;
        }
        if (reply && reply->status != 200)
            throw serverError(reply->status, reply->body, ErrorSource::reply,
                              request.options.maximumResponseTokens.value_or(0));
        if (stream->failure)
            throw *stream->failure;
        if (!stream->done && !stream->finished)
            throw OnDeviceModelError(Kind::failed, L("La réponse du modèle local a été interrompue."));
        if (stream->thought && stream->content.isEmpty() && stream->finishReason == QLatin1String("length"))
            throw OnDeviceModelError(Kind::failed, reasoningSpentText());
        // The final counts reach the caller through a last snapshot, as the
        // counts of every earlier one did.
        if (!stream->content.isEmpty() && !(stream->usage == stream->deliveredUsage))
            stream->deliver();
        co_return OnDeviceResponse{stream->content, stream->usage};
    }
}
