/*
 * Gives the agents UI tests and the showcase program an isolated environment and a way to find
 * widgets. Constructing an AgentsUiWorld sets the language, drops the shared stores and builds an
 * AssistantStore on the temporary folders; destroying it closes the windows before the store goes.
 * Callers then look up windows by identifier with windowOf() and their children by object name
 * with part().
 */
#pragma once

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/computer/ComputerPermissions.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/computer/TavrelActionHistory.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "tests/support/TempXdg.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

#include <memory>

// One test's world: temporary XDG folders, French texts, fresh shared
// permission, memory and journal stores, and a store whose engines have no
// credentials.
struct AgentsUiWorld {
    // Declared first, so the temporary folders exist before the other members and are removed
    // after them.
    TempXdg xdg;
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    std::unique_ptr<AssistantStore> store;

    AgentsUiWorld()
    {
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        resetShared();
        AssistantStore::Environment environment;
        // The store gets plain pointers to members of this struct, which are declared before it
        // and so outlive it.
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        environment.credentials = [](AIEngine) { return false; };
        store = std::make_unique<AssistantStore>(environment);
    }

    ~AgentsUiWorld()
    {
        closeWindows();
        store.reset();
        resetShared();
    }

    static void resetShared()
    {
        ComputerPermissions::resetShared();
        RememberedPermissions::resetShared();
        TavrelActionHistory::resetShared();
    }

    static void closeWindows()
    {
        // A copy of the keys, so closing a window cannot disturb the loop.
        const QStringList open = ZefraWindows::controllers().keys();
        for (const QString &identifier : open)
            ZefraWindows::close(identifier);
        // Objects passed to deleteLater() normally wait for the event loop. Deleting them now lets
        // them go while the store still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QWidget *windowOf(const QString &identifier)
    {
        ZefraWindowController *controller = ZefraWindows::controller(identifier);
        return controller ? controller->window() : nullptr;
    }
};

// Searches all descendants by type and object name. A null root or a missing widget ends the
// program, so callers use the result without a null check.
template <typename T> T *part(QWidget *root, const char *name)
{
    T *found = root ? root->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    if (!found)
        qFatal("no %s", name);
    return found;
}
