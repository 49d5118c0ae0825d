#pragma once

#include <QHash>
#include <QObject>

#include <functional>

class AssistantStore;
class PrivacyLockService;
class QAction;
class QMenuBar;

// The application's own menu commands, with their shortcuts (Ctrl in place
// of Command). Their enabling follows the privacy lock at once: everything
// but "À propos de Tavrel" and "Accès rapide" is off while locked, and
// "Verrouiller Tavrel" needs the lock switched on and not yet locked.
class MainMenuCommands : public QObject {
    Q_OBJECT
public:
    enum class Command {
        about,
        checkForUpdates,
        settings,
        lock,
        newConversation,
        companion,
        quickActions,
        globalSearch,
        quickAccess,
        closeWindow,
        quit,
    };

    MainMenuCommands(AssistantStore &store, PrivacyLockService &privacy, QObject *parent = nullptr);

    // Fills `bar` with the "Fichier", "Édition" and "Aide" menus: the places a
    // Linux desktop gives the new items, the settings and the about items.
    void populate(QMenuBar *bar);
    QAction *action(Command command) const { return m_actions.value(command); }
    QList<Command> commands() const { return m_actions.keys(); }

    // Runs after "Nouvelle conversation" created the conversation: the main
    // window moves the focus into the composer. Ctrl+N has this one owner.
    std::function<void()> afterNewConversation;

    // Applies the enabling rules to the current lock state.
    void refresh();

private:
    // The quick-access item shows the key of the moment.
    void showQuickAccessKey();
    QAction *make(Command command, const QString &text, std::function<void()> run);

    AssistantStore &m_store;
    PrivacyLockService &m_privacy;
    QHash<Command, QAction *> m_actions;
};
