#pragma once

#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <memory>

// One test's world: temporary XDG folders with real preference and library
// files, a scripted local model, a recording wake lock and the credentials
// the test says are stored (Codex: the real "auth.json" in the Codex home).
struct StoreFixture {
    TempXdg xdg;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    RecordingSleepInhibitor *inhibitor = new RecordingSleepInhibitor;
    TavrelWakeLock wakeLock{std::unique_ptr<SleepInhibitor>(inhibitor)};
    QSet<QString> storedKeys;

    // Texts are compared in French, whatever the machine's languages.
    StoreFixture() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    Preferences &preferences() { return Preferences::standard(); }
    QString libraryPath() const { return xdg.dataFolder() + QStringLiteral("/library.json"); }

    AssistantStore::Environment environment()
    {
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [this](AIEngine engine) {
            return engine == AIEngine::codex ? ZefraCodexSession::hasCredentials()
                                             : storedKeys.contains(engine.rawValue());
        };
        return environment;
    }

    std::unique_ptr<AssistantStore> makeStore() { return std::make_unique<AssistantStore>(environment()); }

    // The preferences a store that already ran once leaves behind.
    void markMigrated()
    {
        preferences().update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                         {QStringLiteral("interfaceVersion"), 4},
                                         {QStringLiteral("appleGuardrailsVersion"), 1}});
    }

    void connect(const QString &engine)
    {
        preferences().set(engine + QStringLiteral("Connected"), true);
        if (engine == QLatin1String("codex")) {
            QDir().mkpath(ZefraCodexSession::directory());
            QFile file(ZefraCodexSession::directory() + QStringLiteral("/auth.json"));
            file.open(QIODevice::WriteOnly);
            file.write("{}");
        } else {
            storedKeys.insert(engine);
        }
    }

    void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }

    void writeLibrary(const QList<Conversation> &conversations, const QList<Project> &projects = {})
    {
        Library library;
        library.conversations = conversations;
        library.projects = projects;
        writeFile(libraryPath(), library.encode());
    }

    // A library as the store itself writes it (an agents list included), so
    // loading it changes nothing.
    void writeSavedLibrary(const QList<Conversation> &conversations, const QList<Project> &projects = {})
    {
        Library library;
        library.conversations = conversations;
        library.projects = projects;
        library.agents = QList<AgentConfig>();
        writeFile(libraryPath(), library.encode());
    }

    QByteArray readFile(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

    static Conversation conversation(const QString &title, QList<ChatMessage> messages = {})
    {
        Conversation c;
        c.title = title;
        c.messages = std::move(messages);
        return c;
    }

    // A library large enough that its write is still under way when a test
    // goes on: `count` conversations of four long messages.
    static QList<Conversation> manyConversations(int count, const QString &title)
    {
        QList<Conversation> conversations;
        const QString text = QStringLiteral("Une phrase assez longue pour peser dans le fichier. ").repeated(8);
        for (int index = 0; index < count; ++index) {
            QList<ChatMessage> messages;
            for (int turn = 0; turn < 4; ++turn)
                messages.append(ChatMessage(turn % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text));
            conversations.append(conversation(title + QString::number(index), messages));
        }
        return conversations;
    }
};
