/*
 * Offers the companion's actions in a tray menu. makeMenu builds a new menu from the current state
 * and refreshMenu hands it to the status item; existing entries are not updated, so a change of
 * visibility, pause or language has to lead to refreshMenu. The entries call controller methods
 * without arguments, hence small wrappers such as togglePause.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"
#include "Tavrel/platform/widgets/StatusItem.h"
#include "Tavrel/platform/widgets/SystemTrayStatusItem.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QMenu>

void TavrelCompanion::makeStatusItem()
{
    // Repeated calls make no second icon, and a disabled companion gets none.
    if (!m_monitor || m_statusItem || !m_enabled)
        return;
    // Where the desktop has no tray the menu stays on the pet's secondary
    // click and on the settings page.
    m_statusItem = m_statusItems ? m_statusItems()
                                 : SystemTrayStatusItem::make(TavrelIcons::icon(QStringLiteral("tavrel-pawprint")),
                                                              L("Compagnon Tavrel"));
    // The menu's entries are sentences of the interface language.
    if (m_statusItem)
        connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, m_statusItem.get(), [this] { refreshMenu(); });
    refreshMenu();
}

void TavrelCompanion::refreshMenu()
{
    if (m_statusItem)
        m_statusItem->setMenu(makeMenu());
}

void TavrelCompanion::removeStatusItem()
{
    m_statusItem.reset();
}

QMenu *TavrelCompanion::makeMenu()
{
    auto *menu = new QMenu;
    // Where the companion cannot appear, the menu says why instead of
    // offering to show it.
    const QString unavailable = m_monitor && m_desktop ? unavailableReason() : QString();
    if (!unavailable.isEmpty()) {
        // Qt reads a single ampersand as a shortcut mark, so "A & B" is passed as "A && B". The
        // entry is disabled because it is information, not an action.
        menu->addAction(QString(unavailable).replace(QLatin1Char('&'), QStringLiteral("&&")))->setEnabled(false);
        menu->addSeparator();
    }
    const auto item = [this, menu, &unavailable](const QString &title, void (TavrelCompanion::*action)()) {
        QAction *entry = menu->addAction(title);
        QPointer<TavrelCompanion> self(this);
        connect(entry, &QAction::triggered, this, [self, action] {
            if (self)
                (self.data()->*action)();
        });
        return entry;
    };
    item(m_visible ? L("Masquer le compagnon") : L("Afficher le compagnon"), &TavrelCompanion::toggleVisibility)
        ->setEnabled(unavailable.isEmpty());
    item(L("Parler au compagnon"), &TavrelCompanion::talkFromMenu)->setEnabled(unavailable.isEmpty());
    item(m_paused ? L("Reprendre") : L("Mettre en pause"), &TavrelCompanion::togglePause)
        ->setEnabled(unavailable.isEmpty());
    menu->addSeparator();
    item(L("Replacer le compagnon"), &TavrelCompanion::recenter)->setEnabled(unavailable.isEmpty());
    item(L("Réglages du compagnon"), &TavrelCompanion::openSettings);
    item(L("Désactiver le compagnon"), &TavrelCompanion::disableFromMenu);
    return menu;
}

void TavrelCompanion::toggleVisibility()
{
    if (m_visible)
        hide();
    else
        show();
}

void TavrelCompanion::talkFromMenu()
{
    // If show() does not succeed, openDialogue makes its own checks and reports the obstacle
    // instead of opening a balloon.
    if (!m_visible)
        show();
    openDialogue();
}

void TavrelCompanion::togglePause()
{
    setPaused(!m_paused);
}

void TavrelCompanion::openSettings()
{
    // Without a store there is no settings window to open, and the entry does nothing.
    if (AssistantStore *store = m_store.data())
        AppWindows::shared().showSettings(store, QStringLiteral("companion"));
}

void TavrelCompanion::disableFromMenu()
{
    setEnabled(false);
}

QStringList TavrelCompanion::screenNames()
{
    QStringList names;
    // Does not create a desktop layer merely to list names when there is no monitor. The order is
    // that of the indexes moveToScreen takes.
    if (!m_monitor && !m_desktop)
        return names;
    for (const DesktopPresence::Screen &screen : ensureDesktop().screens())
        names.append(screen.name);
    return names;
}
