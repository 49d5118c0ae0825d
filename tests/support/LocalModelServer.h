#pragma once

#include "Tavrel/platform/LlamaServerState.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

// A local model server as llama.cpp runs it with its default settings, on
// loopback: the context size, token counts (a table of exact texts, else one
// token per word) and the streamed answers the test enqueues.
//
// Like the real server, its slots share one cache: a chat request that
// arrives while another one is still streaming makes both fail with the
// server's "Context size has been exceeded." error event. It can also run as
// a router (several models, requests must name one), ask for an API key
// (every path but /health answers 401 without it) and still be loading its
// model (503 everywhere).
class LocalModelServer {
public:
    using Reply = LoopbackHttpServer::Reply;
    using Request = LoopbackHttpServer::RecordedRequest;
    static inline const QString chatPath = QStringLiteral("/v1/chat/completions");

    LocalModelServer()
    {
        server.on("GET", QStringLiteral("/health"), [this](const Request &) {
            if (loading)
                return loadingReply();
            return Reply::json(200, QJsonObject{{"status", "ok"}});
        });
        server.on("GET", QStringLiteral("/props"), [this](const Request &request) {
            if (const std::optional<Reply> refusal = refused(request))
                return *refusal;
            if (!routerModels.isEmpty()) {
                const QString model = request.queryItem(QStringLiteral("model"));
                if (model.isEmpty())
                    return Reply::json(200, QJsonObject{{"role", "router"},
                                                        {"default_generation_settings", QJsonObject{{"n_ctx", 0}}}});
                if (!routerModels.contains(model))
                    return error(400, QStringLiteral("model not found"), QStringLiteral("invalid_request_error"));
            }
            return Reply::json(200, QJsonObject{{"role", "model"},
                                                {"default_generation_settings", QJsonObject{{"n_ctx", contextSize}}}});
        });
        server.on("GET", QStringLiteral("/v1/models"), [this](const Request &request) {
            if (const std::optional<Reply> refusal = refused(request))
                return *refusal;
            QJsonArray data;
            const QStringList names = routerModels.isEmpty() ? QStringList{QStringLiteral("model.gguf")} : routerModels;
            for (const QString &name : names)
                data.append(QJsonObject{{"id", name}, {"object", "model"}});
            return Reply::json(200, QJsonObject{{"object", "list"}, {"data", data}});
        });
        server.on("POST", QStringLiteral("/tokenize"), [this](const Request &request) {
            if (const std::optional<Reply> refusal = refusedRequest(request))
                return *refusal;
            const QString content = request.json().value(QStringLiteral("content")).toString();
            counted.append(content);
            std::optional<qint64> count = counter ? counter(content) : std::nullopt;
            if (!count)
                count = counts.contains(content) ? counts.value(content) : words(content);
            QJsonArray tokens;
            for (qint64 index = 0; index < *count; ++index)
                tokens.append(1);
            return Reply::json(200, QJsonObject{{"tokens", tokens}});
        });
        server.on("POST", chatPath, [this](const Request &request) {
            if (const std::optional<Reply> refusal = refusedRequest(request))
                return *refusal;
            if (m_answers.empty())
                return Reply::text(404, "No scripted reply for this path.");
            const Reply reply = m_answers.front();
            m_answers.pop_front();
            if (!sharedCache)
                return reply;
            bool overflowed = false;
            for (const Request &earlier : server.requestsTo(chatPath)) {
                if (server.divertStream(earlier.index, {overflowEvent()}))
                    overflowed = true;
            }
            if (!overflowed)
                return reply;
            ++overflows;
            return Reply::dripped({overflowEvent()}, reply.dripIntervalMs, "text/event-stream");
        });
        // A freed port is handed out again: what this process learnt of an
        // earlier server at the same address (its context size, its token
        // counts) must not pass for this one's.
        LlamaServerState::of(server.baseUrl())->forget();
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", server.baseUrl().toString().toUtf8());
    }
    ~LocalModelServer()
    {
        qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
        LlamaServerState::of(server.baseUrl())->forget();
    }

    static qint64 words(const QString &text)
    {
        static const QRegularExpression blank(QStringLiteral("\\s+"));
        return text.split(blank, Qt::SkipEmptyParts).size();
    }

    static QByteArray piece(const QString &text)
    {
        return QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0},
                                                                            {"delta", QJsonObject{{"content", text}}},
                                                                            {"finish_reason", QJsonValue::Null}}}}})
            .toJson(QJsonDocument::Compact);
    }
    // A piece of a thinking model's reasoning, sent apart from the answer
    // (the server's default "reasoning_format").
    static QByteArray reasoning(const QString &text)
    {
        return QJsonDocument(
                   QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0},
                                                                  {"delta", QJsonObject{{"reasoning_content", text}}},
                                                                  {"finish_reason", QJsonValue::Null}}}}})
            .toJson(QJsonDocument::Compact);
    }
    static QByteArray finish(const QString &reason = QStringLiteral("stop"), qint64 input = 12, qint64 output = 3)
    {
        return QJsonDocument(
                   QJsonObject{{"choices", QJsonArray{QJsonObject{
                                               {"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", reason}}}},
                               {"usage", QJsonObject{{"prompt_tokens", input}, {"completion_tokens", output}}}})
            .toJson(QJsonDocument::Compact);
    }
    // The event the server ends every stream with when its shared cache
    // overflows.
    static QByteArray overflowEvent()
    {
        return "error: " +
               QJsonDocument(QJsonObject{{"code", 500},
                                         {"message", "Context size has been exceeded."},
                                         {"type", "server_error"}})
                   .toJson(QJsonDocument::Compact) +
               "\n\n";
    }
    static Reply error(int status, const QString &message, const QString &type)
    {
        return Reply::json(status,
                           QJsonObject{{"error", QJsonObject{{"code", status}, {"message", message}, {"type", type}}}});
    }
    // An answer streamed in `pieces`, then ended normally.
    static Reply streamed(const QStringList &pieces, int intervalMs = 5)
    {
        QList<QByteArray> payloads;
        for (const QString &text : pieces)
            payloads.append(piece(text));
        payloads.append(finish());
        payloads.append(QByteArrayLiteral("[DONE]"));
        return Reply::serverSentEvents(payloads, intervalMs);
    }
    // A thinking model: its reasoning first, then the answer (none: the
    // token limit is reached while it still thinks).
    static Reply thought(const QStringList &reasoningPieces, const QStringList &answerPieces, int intervalMs = 5)
    {
        QList<QByteArray> payloads;
        for (const QString &text : reasoningPieces)
            payloads.append(reasoning(text));
        for (const QString &text : answerPieces)
            payloads.append(piece(text));
        payloads.append(finish(answerPieces.isEmpty() ? QStringLiteral("length") : QStringLiteral("stop")));
        payloads.append(QByteArrayLiteral("[DONE]"));
        return Reply::serverSentEvents(payloads, intervalMs);
    }
    // A thinking model that sends its first reasoning piece, then waits for
    // finishStream().
    static Reply thinking(const QString &text)
    {
        Reply reply = Reply::serverSentEvents(QList<QByteArray>{reasoning(text)}, 5);
        reply.stallAfterChunks = true;
        return reply;
    }
    // An answer that sends its first piece, then waits for finishStream().
    static Reply begun(const QString &text)
    {
        Reply reply = Reply::serverSentEvents(QList<QByteArray>{piece(text)}, 5);
        reply.stallAfterChunks = true;
        return reply;
    }
    // Ends the waiting answer to chat request number `chat` (0-based) with
    // `pieces`; false when that answer is not streaming.
    bool finishStream(int chat, const QStringList &pieces)
    {
        const QList<Request> requests = chats();
        if (chat >= requests.size())
            return false;
        QList<QByteArray> events;
        for (const QString &text : pieces)
            events.append(Reply::sseEvent(piece(text)));
        events.append(Reply::sseEvent(finish()));
        events.append(Reply::sseEvent("[DONE]"));
        return server.divertStream(requests.at(chat).index, events);
    }
    void answer(const Reply &reply) { m_answers.push_back(reply); }

    QList<LoopbackHttpServer::RecordedRequest> chats() const { return server.requestsTo(chatPath); }
    // (role, content) of every message of the last chat request.
    QList<QPair<QString, QString>> lastMessages() const
    {
        QList<QPair<QString, QString>> result;
        const QList<LoopbackHttpServer::RecordedRequest> requests = chats();
        if (requests.isEmpty())
            return result;
        for (const QJsonValue &message : requests.last().json().value(QStringLiteral("messages")).toArray())
            result.append({message[QStringLiteral("role")].toString(), message[QStringLiteral("content")].toString()});
        return result;
    }

    LoopbackHttpServer server;
    qint64 contextSize = 4096;
    QHash<QString, qint64> counts;
    // Asked first, for counts of texts only known by a part of them; nothing
    // falls back to the table.
    std::function<std::optional<qint64>(const QString &)> counter;
    QStringList counted;
    bool sharedCache = true;
    int overflows = 0;         // chat requests failed by the shared cache
    QStringList routerModels;  // not empty: a router serving these models
    QByteArray apiKey;         // not empty: started with --api-key
    bool loading = false;      // still loading its model

private:
    static Reply loadingReply() { return error(503, QStringLiteral("Loading model"), QStringLiteral("unavailable_error")); }

    std::optional<Reply> refused(const Request &request) const
    {
        if (loading)
            return loadingReply();
        if (!apiKey.isEmpty() && request.header("Authorization") != "Bearer " + apiKey)
            return error(401, QStringLiteral("Invalid API Key"), QStringLiteral("authentication_error"));
        return std::nullopt;
    }
    // A request with a body must also name a served model on a router.
    std::optional<Reply> refusedRequest(const Request &request) const
    {
        if (std::optional<Reply> refusal = refused(request))
            return refusal;
        if (!routerModels.isEmpty() && !routerModels.contains(request.json().value(QStringLiteral("model")).toString()))
            return error(400, QStringLiteral("model name is missing from the request"),
                         QStringLiteral("invalid_request_error"));
        return std::nullopt;
    }

    std::deque<Reply> m_answers;
};
