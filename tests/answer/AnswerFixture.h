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
#include "tests/support/LocalModelServer.h"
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
    static QUuid ask(AssistantStore &store, const QString &text, bool forceComputer = false)
    {
        store.setDraft(text);
        const QUuid id = *store.selectedID();
        store.send(forceComputer);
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
#define WAIT_FOR_END(store, id) QTRY_VERIFY_WITH_TIMEOUT(!(store).runningIDs().contains(id), 60000)
