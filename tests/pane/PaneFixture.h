#pragma once

#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "tests/store/StoreFixture.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <memory>

// One pane test's world: the store on temporary folders and the real main
// view with the conversation pane's pieces in their places, shown offscreen.
struct PaneWorld {
    StoreFixture files;
    std::unique_ptr<AssistantStore> store;
    std::unique_ptr<QAction> newConversation;
    std::unique_ptr<MainView> view;
    QStringList settingsOpened;

    PaneWorld()
    {
        // The model row loads Codex's list when Codex is signed in: never a
        // Codex program of the machine.
        BridgeJobs::setExecutableForTesting(QStringLiteral("/nonexistent/codex"));
        files.markMigrated();
        ConversationPaneParts::install();
        AppWindows::shared().settings = [this](AssistantStore *, const QString &section) {
            settingsOpened.append(section);
        };
    }
    ~PaneWorld()
    {
        view.reset();
        store.reset();
        AppWindows::shared().reset();
        MainViewParts::shared().reset();
        BridgeJobs::setExecutableForTesting(std::nullopt);
    }

    AssistantStore &open(const QList<Conversation> &conversations = {}, const QList<Project> &projects = {})
    {
        if (!conversations.isEmpty() || !projects.isEmpty())
            files.writeLibrary(conversations, projects);
        store = files.makeStore();
        newConversation = std::make_unique<QAction>();
        view = std::make_unique<MainView>(*store, newConversation.get());
        view->resize(1100, 800);
        view->show();
        return *store;
    }

    DetailPane &pane() const { return *view->detailPane(); }
    template <typename T> T *piece(DetailPane::Slot slot) const { return qobject_cast<T *>(pane().piece(slot)); }
    template <typename T> T *find(const QString &name = {}) const { return view->findChild<T *>(name); }
};

// The texts of a menu's entries, "-" for a separator.
inline QStringList menuTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

inline QAction *menuAction(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}
