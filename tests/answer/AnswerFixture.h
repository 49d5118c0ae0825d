#pragma once

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

// The notifications the answers post, for the whole test program: the
// completion notifier keeps the desktop notifications it was made with.
inline RecordingNotifications &recordedNotifications()
{
    static RecordingNotifications *notifications = [] {
        auto *recording = new RecordingNotifications;
        DesktopNotifications::setShared(recording);
        CompletionNotifier::shared().isApplicationActive = [] { return false; };
        return recording;
    }();
    return *notifications;
}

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

// One answer test's world: the store's files and doubles, an in-memory
// keychain, recorded notifications and scheduled-run reports.
struct AnswerWorld : StoreFixture {
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    QList<QStringList> reports; // (task, conversation, state)

    AnswerWorld()
    {
        markMigrated();
        Keychain::setShared(keychain);
        recordedNotifications().posted.clear();
        ScheduledRunReport::install([this](const QUuid &task, const QUuid &conversation, const QString &state) {
            reports.append({task.toString(QUuid::WithoutBraces), conversation.toString(QUuid::WithoutBraces), state});
        });
        ProviderModelCatalog::shared().clear(AIEngine::gpt);
        CodexModelCatalog::shared().clear();
    }
    ~AnswerWorld()
    {
        ScheduledRunReport::install({});
        Keychain::setShared(nullptr);
    }

    // A hosted engine connected with a key the client will send.
    void connectHosted(AIEngine engine)
    {
        connect(engine.rawValue());
        ProviderVault::save(QStringLiteral("key-") + engine.rawValue(), engine);
    }

    QJsonObject savedLibrary() const { return QJsonDocument::fromJson(readFile(libraryPath())).object(); }
    QJsonObject savedConversation(const QUuid &id) const
    {
        const QString wanted = id.toString(QUuid::WithoutBraces).toUpper();
        for (const QJsonValue &value : savedLibrary().value(QStringLiteral("conversations")).toArray()) {
            if (value[QStringLiteral("id")].toString() == wanted)
                return value.toObject();
        }
        return {};
    }

    static const Conversation *find(const AssistantStore &store, const QUuid &id)
    {
        for (const Conversation &conversation : store.conversations()) {
            if (conversation.id == id)
                return &conversation;
        }
        return nullptr;
    }

    // Sends `text` in the selected conversation and returns its id.
    static QUuid ask(AssistantStore &store, const QString &text, bool forceMac = false)
    {
        store.setDraft(text);
        const QUuid id = *store.selectedID();
        store.send(forceMac);
        return id;
    }
};

inline Conversation conversationOn(const QString &engine, QList<ChatMessage> messages = {})
{
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"), std::move(messages));
    conversation.engine = engine;
    return conversation;
}

inline ChatMessage message(const QString &role, const QString &text)
{
    return ChatMessage(role, text);
}

// Every answer test ends with no answer running, so nothing outlives its world.
#define WAIT_FOR_END(store, id) QTRY_VERIFY_WITH_TIMEOUT(!(store).runningIDs().contains(id), 15000)
