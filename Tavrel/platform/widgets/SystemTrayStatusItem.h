#pragma once

#include "Tavrel/platform/widgets/StatusItem.h"

#include <QIcon>

#include <memory>

class QSystemTrayIcon;

// The tray item through Qt: a StatusNotifierItem on the session bus where a
// watcher runs, else the XEmbed tray.
class SystemTrayStatusItem : public StatusItem {
    Q_OBJECT
public:
    // Nothing where the desktop has no tray.
    static std::unique_ptr<StatusItem> make(const QIcon &icon, const QString &accessibleName);

    SystemTrayStatusItem(const QIcon &icon, const QString &accessibleName);
    ~SystemTrayStatusItem() override;

    void setMenu(QMenu *menu) override;
    QMenu *menu() const override { return m_menu.get(); }

private:
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
};
