#pragma once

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

// A local model server as llama.cpp runs it, on loopback: the context size,
// token counts (a table of exact texts, else one token per word) and the
// streamed answers the test enqueues.
class LocalModelServer {
public:
    using Reply = LoopbackHttpServer::Reply;
    static inline const QString chatPath = QStringLiteral("/v1/chat/completions");

    LocalModelServer()
    {
        server.respond("GET", QStringLiteral("/health"), Reply::json(200, QJsonObject{{"status", "ok"}}));
        server.on("GET", QStringLiteral("/props"), [this](const LoopbackHttpServer::RecordedRequest &) {
            return Reply::json(200, QJsonObject{{"default_generation_settings", QJsonObject{{"n_ctx", contextSize}}}});
        });
        server.on("POST", QStringLiteral("/tokenize"), [this](const LoopbackHttpServer::RecordedRequest &request) {
            const QString content = request.json().value(QStringLiteral("content")).toString();
            counted.append(content);
            const qint64 count = counts.contains(content) ? counts.value(content) : words(content);
            QJsonArray tokens;
            for (qint64 index = 0; index < count; ++index)
                tokens.append(1);
            return Reply::json(200, QJsonObject{{"tokens", tokens}});
        });
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", server.baseUrl().toString().toUtf8());
    }
    ~LocalModelServer() { qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL"); }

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
    static QByteArray finish(const QString &reason = QStringLiteral("stop"), qint64 input = 12, qint64 output = 3)
    {
        return QJsonDocument(
                   QJsonObject{{"choices", QJsonArray{QJsonObject{
                                               {"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", reason}}}},
                               {"usage", QJsonObject{{"prompt_tokens", input}, {"completion_tokens", output}}}})
            .toJson(QJsonDocument::Compact);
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
    void answer(const Reply &reply) { server.enqueue("POST", chatPath, reply); }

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
    QStringList counted;
};
