#pragma once

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/widgets/CredentialPresence.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "tests/support/HeldLibraryDecode.h"
#include "tests/support/TempXdg.h"

#include <QCoreApplication>
#include <QEvent>

#include <memory>

// One test's world for the secondary windows: temporary XDG folders, French
// texts, an in-memory keychain and a store whose credential test is the
// real keychain one.
struct WindowsFixture {
    TempXdg xdg;
    std::shared_ptr<MemoryKeychain> keychain;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    std::unique_ptr<AssistantStore> store;

    explicit WindowsFixture(std::shared_ptr<MemoryKeychain> chain = std::make_shared<MemoryKeychain>())
        : keychain(std::move(chain))
    {
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        Keychain::setShared(keychain);
        GoogleSignIn::setCurrent(nullptr);
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine engine) { return ProviderVault::hasCredential(engine); };
        store = std::make_unique<AssistantStore>(environment);
    }

    using HeldDecode = HeldLibraryDecode;

    // Writes `library` as the library file, then replaces the store with one
    // built while its decode is held by `held`: it starts loading.
    void loadingStore(const Library &library, HeldDecode &held)
    {
        const QString path = store->historyPath();
        store.reset();
        AtomicFile::write(path, library.encode(), 0600);
        held.start(path);
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine engine) { return ProviderVault::hasCredential(engine); };
        environment.libraryWhenLoaded = true;
        store = std::make_unique<AssistantStore>(environment);
    }

    // The same over a library of one conversation, `title`, asking `question`;
    // returns that conversation.
    Conversation loadingStoreWith(const QString &title, const QString &question, HeldDecode &held)
    {
        Conversation conversation;
        conversation.title = title;
        conversation.messages = {ChatMessage(QStringLiteral("user"), question)};
        Library library;
        library.conversations = {conversation};
        loadingStore(library, held);
        return conversation;
    }

    ~WindowsFixture()
    {
        closeWindows();
        // Background presence look-ups must not outlive the keychain.
        CredentialPresence::shared().waitForLookups();
        QCoreApplication::sendPostedEvents();
        store.reset();
        Keychain::setShared(nullptr);
    }

    static void closeWindows()
    {
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};
