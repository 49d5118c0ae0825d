#pragma once

// A computer for the sync tests: its own folder with preferences, library
// and state file, a real store and a sync engine over a shared folder.

#include "tests/sync/SyncComputer.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/store/AssistantStore.h"

#include <QDir>
#include <QStringList>
#include <QTest>

#include <memory>

// Connects a machine; a failure inside ends the calling test.
#define CONNECT(machine, folder)                                                                                       \
    do {                                                                                                               \
        (machine)->connect(folder);                                                                                    \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

// A computer: its own folder with preferences, library and state file.
struct Machine {
    QString root;
    Preferences preferences;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    std::unique_ptr<AssistantStore> store;
    SyncComputer sync;

    static QString made(const QString &folder)
    {
        QDir().mkpath(folder + QStringLiteral("/data"));
        return folder;
    }

    explicit Machine(const QString &folder)
        : root(made(folder)), preferences(folder + QStringLiteral("/preferences.json")),
          sync(preferences, folder + QStringLiteral("/data/sync-state.json"))
    {
        preferences.update(QJsonObject{{QStringLiteral("personalityVersion"), 4},
                                       {QStringLiteral("interfaceVersion"), 4},
                                       {QStringLiteral("appleGuardrailsVersion"), 1}});
        makeStore();
    }

    void makeStore()
    {
        AssistantStore::Environment environment;
        environment.storageFolder = root + QStringLiteral("/data");
        environment.preferences = &preferences;
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        store = std::make_unique<AssistantStore>(environment);
    }

    // Switches the sync on over `shared` and waits until its folder is ready.
    void connect(const QString &shared)
    {
        sync.folder.choose(shared);
        QCoreApplication::processEvents(); // the folder change arrives queued
        sync.reachability->report(true);
        QTRY_VERIFY_WITH_TIMEOUT(sync.network.online(), 10000);
        sync.attach(store.get());
        engine().setEnabled(true);
        QTRY_VERIFY_WITH_TIMEOUT(engine().folder().has_value(), 20000);
    }

    FolderSync &engine() { return *sync.engine; }

    // This computer's usage events in a real journal file of its own.
    void useJournal(bool whileReading = false)
    {
        sync.useJournal(root + QStringLiteral("/data/usage.json"), preferences,
                        root + QStringLiteral("/data/sync-state.json"), whileReading);
    }

    void pass() { Async::waitFor(engine().synchronize()); }

    Conversation *find(const QString &title)
    {
        for (const Conversation &c : store->conversations()) {
            if (c.title == title)
                return const_cast<Conversation *>(&c);
        }
        return nullptr;
    }

    // The titles of the test's conversations (a first start also makes an
    // empty one with the default title).
    QStringList titles() const
    {
        const QString untitled = Conversation().title;
        QStringList result;
        for (const Conversation &c : store->conversations()) {
            if (c.title != untitled)
                result.append(c.title);
        }
        result.sort();
        return result;
    }

    void add(const QString &title, QList<ChatMessage> messages = {})
    {
        Conversation c;
        c.title = title;
        c.messages = std::move(messages);
        QList<Conversation> all = store->conversations();
        all.prepend(c);
        store->setConversations(all);
        store->save();
        store->waitForSaves();
    }
};
