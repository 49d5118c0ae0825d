#include "Tavrel/platform/widgets/SystemTrayStatusItem.h"

#include <QMenu>
#include <QSystemTrayIcon>

std::unique_ptr<StatusItem> SystemTrayStatusItem::make(const QIcon &icon, const QString &accessibleName)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<SystemTrayStatusItem>(icon, accessibleName);
}

SystemTrayStatusItem::SystemTrayStatusItem(const QIcon &icon, const QString &accessibleName)
    : m_icon(std::make_unique<QSystemTrayIcon>(icon))
{
    // The tray shows the name to assistive technologies; no tooltip is set.
    m_icon->setObjectName(accessibleName);
    m_icon->setProperty("accessibleName", accessibleName);
    connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trays that send a plain click rather than opening the menu.
        if (reason == QSystemTrayIcon::Trigger && m_menu)
            m_menu->popup(QCursor::pos());
    });
    m_icon->show();
}

SystemTrayStatusItem::~SystemTrayStatusItem()
{
    // The icon leaves the tray before its menu goes.
    m_icon->hide();
    m_icon.reset();
    if (m_menu)
        m_menu.release()->deleteLater();
}

void SystemTrayStatusItem::setMenu(QMenu *menu)
{
    // The previous menu may be the one whose entry is running now.
    if (m_menu)
        m_menu.release()->deleteLater();
    m_menu.reset(menu);
    m_icon->setContextMenu(menu);
}
