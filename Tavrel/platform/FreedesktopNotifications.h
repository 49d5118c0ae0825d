#pragma once

#include "Tavrel/platform/DesktopNotifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QStringList>

#include <optional>

// org.freedesktop.Notifications over D-Bus. A click arrives as ActionInvoked
// for a notification id this object posted, after an ActivationToken for it
// where the daemon gives one (KDE Plasma; GNOME 43 gives none); signals from
// any other sender than the notification service, or for ids it did not
// post, are ignored.
class FreedesktopNotifications : public DesktopNotifications {
    Q_OBJECT
public:
    explicit FreedesktopNotifications(QDBusConnection connection = QDBusConnection::sessionBus(),
                                      QObject *parent = nullptr);

    void requestPermission() override;
    void post(const Notification &notification) override;
    void removeAllDelivered() override;

    static constexpr const char *service = "org.freedesktop.Notifications";
    static constexpr const char *path = "/org/freedesktop/Notifications";

private Q_SLOTS:
    void actionInvoked(uint id, const QString &actionKey);
    void activationToken(uint id, const QString &token);
    void notificationClosed(uint id, uint reason);

private:
    QString bodyText(const QString &plain) const;
    void closeNotification(uint id);

    QDBusConnection m_connection;
    std::optional<QStringList> m_capabilities;
    QHash<uint, QVariantMap> m_posted;
    QHash<uint, QString> m_tokens;
    // Advanced by removeAllDelivered(), so a notification whose id arrives
    // after the removal is closed too.
    quint64 m_removals = 0;
};
