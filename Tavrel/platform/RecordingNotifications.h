#pragma once

#include "Tavrel/platform/DesktopNotifications.h"

#include <QList>

// Keeps what would have been shown, for tests; click() plays the user.
class RecordingNotifications : public DesktopNotifications {
    Q_OBJECT
public:
    using DesktopNotifications::DesktopNotifications;

    void requestPermission() override { ++permissionRequests; }
    void post(const Notification &notification) override { posted.append(notification); }
    void removeAllDelivered() override { ++removals; }
    void click(const QVariantMap &userInfo) { Q_EMIT opened(userInfo); }

    QList<Notification> posted;
    int removals = 0;
    int permissionRequests = 0;
};
