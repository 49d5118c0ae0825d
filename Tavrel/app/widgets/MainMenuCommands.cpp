/*
 * Creates one action per menu command, places them in the menu bar and keeps their enabling in
 * step with the privacy lock. The constructor makes the actions through make(), which records them
 * in the hash that populate(), refresh() and showQuickAccessKey() read. They must therefore all
 * exist before any of these runs. A change of the lock calls refresh() again, and a change of the
 * quick-access key rewrites that item alone.
 */
#include "Tavrel/app/widgets/MainMenuCommands.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

// The handlers keep a pointer or reference to the store and the privacy service, so both must
// outlive this object.
MainMenuCommands::MainMenuCommands(AssistantStore &store, PrivacyLockService &privacy, QObject *parent)
    : QObject(parent), m_store(store), m_privacy(privacy)
{
    AssistantStore *storePointer = &store;
    make(Command::about, L("À propos de Tavrel"), [] { AppWindows::shared().showAbout(); });
    make(Command::checkForUpdates, L("Rechercher des mises à jour…"),
         [storePointer] { AppServices::shared().updates->show(storePointer, true); });
    make(Command::settings, L("Paramètres…"), [storePointer] {
        AppWindows::shared().showSettings(storePointer);
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    make(Command::lock, L("Verrouiller Tavrel"), [this] {
        m_privacy.lock();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
    // The conversation is created before the callback runs, so the callback finds it in place. The
    // callback is looked up at each trigger and can be set after construction, or left empty.
    make(Command::newConversation, L("Nouvelle conversation"), [this] {
        m_store.newConversation();
        if (afterNewConversation)
            afterNewConversation();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    make(Command::companion, L("Compagnon…"),
         [storePointer] { AppWindows::shared().showSettings(storePointer, QStringLiteral("companion")); });
    make(Command::quickActions, L("Actions rapides…"), [storePointer] {
        AppWindows::shared().showCommandCenter(storePointer);
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    make(Command::globalSearch, L("Recherche globale…"), [storePointer] {
        AppWindows::shared().showGlobalSearch(storePointer);
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
    make(Command::quickAccess, L("Accès rapide"), [] { AppServices::shared().quickAccess->show(); });
    // Needs the quick-access action made just above, which it fetches from the hash and uses
    // unchecked.
    showQuickAccessKey();
    // Without a current quick access there is nothing to follow, and the item keeps the key
    // written just before.
    if (TavrelQuickAccess *quick = TavrelQuickAccess::current())
        connect(quick, &TavrelQuickAccess::keyHeldChanged, this, &MainMenuCommands::showQuickAccessKey);
    // Every window closes on Ctrl+W, the main one as its close button does.
    make(Command::closeWindow, L("Fermer la fenêtre"), [] {
        // No window of the application may be active, in which case the command does nothing.
        if (QWidget *window = QApplication::activeWindow())
            window->close();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    QAction *quit = make(Command::quit, L("Quitter"), [] { QCoreApplication::quit(); });
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);

    connect(&m_privacy, &PrivacyLockService::changed, this, &MainMenuCommands::refresh);
    refresh();
}

// The action belongs to this object and is returned so that the caller can add a shortcut. A
// command made twice would replace the first entry in the hash, and refresh() would no longer
// reach the older action.
QAction *MainMenuCommands::make(Command command, const QString &text, std::function<void()> run)
{
    auto *action = new QAction(text, this);
    // Shortcuts work wherever the main window is active, menus open or not.
    action->setShortcutContext(Qt::ApplicationShortcut);
    connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
    m_actions.insert(command, action);
    return action;
}

void MainMenuCommands::showQuickAccessKey()
{
    // The same key as the global one, named as the settings name it: after
    // a tab, the menu shows the text as the item's shortcut, where Qt would
    // write its own names ("Méta" for Super).
    QAction *entry = action(Command::quickAccess);
    entry->setShortcut(TavrelQuickAccess::key());
    entry->setText(L("Accès rapide") + QLatin1Char('\t') + TavrelQuickAccess::keyText());
}

// The menus show the same actions the hash holds, so enabling or renaming one shows in the bar
// without filling it again. Calling this twice on a bar would add the three menus twice.
void MainMenuCommands::populate(QMenuBar *bar)
{
    QMenu *file = bar->addMenu(L("&Fichier"));
    file->addAction(action(Command::newConversation));
    file->addAction(action(Command::companion));
    file->addAction(action(Command::quickActions));
    file->addAction(action(Command::globalSearch));
    file->addAction(action(Command::quickAccess));
    file->addSeparator();
    file->addAction(action(Command::closeWindow));
    file->addAction(action(Command::quit));

    QMenu *edit = bar->addMenu(L("&Édition"));
    edit->addAction(action(Command::settings));
    edit->addAction(action(Command::lock));

    QMenu *help = bar->addMenu(L("&Aide"));
    help->addAction(action(Command::about));
    help->addAction(action(Command::checkForUpdates));
}

// While locked, only the four commands listed first stay on. A new command falls under the default
// and is off while locked unless it is given a case here. Disabling an action also silences its
// shortcut.
void MainMenuCommands::refresh()
{
    const bool locked = m_privacy.locked();
    for (auto it = m_actions.cbegin(); it != m_actions.cend(); ++it) {
        bool enabled = !locked;
        switch (it.key()) {
        case Command::about:
        case Command::quickAccess:
        case Command::closeWindow:
        case Command::quit:
            enabled = true;
            break;
        case Command::lock:
            // With the lock switched off in the settings the item is off; switched on and still
            // open, it is on; once locked, it is off again.
            enabled = m_privacy.enabled() && !locked;
            break;
        default:
            break;
        }
        it.value()->setEnabled(enabled);
    }
}
