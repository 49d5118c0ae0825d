#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// The desktop's notification service as the application uses it: post a
// notification that the user may click, and hear about the click.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    struct Notification {
        QString identifier; // new for every notification: none replaces another
        QString title;
        QString body;      // plain text, never markup
        bool sound = true; // the desktop's default notification sound
        QVariantMap userInfo;
    };

    using QObject::QObject;
    ~DesktopNotifications() override;

    // The process-wide service: the freedesktop one on the session bus
    // unless a test installed another. Main thread.
    static DesktopNotifications &shared();
    static void setShared(DesktopNotifications *notifications);

    // Prepares the service (and asks for permission where the desktop has
    // such a thing). Never fails; the outcome is not reported.
    virtual void requestPermission() = 0;
    // Fire and forget: failures are ignored.
    virtual void post(const Notification &notification) = 0;
    // Closes every notification this process posted that is still shown
    // (the privacy lock hides them). Fire and forget.
    virtual void removeAllDelivered() {}

    // Where opened() puts the activation token the click came with, when
    // the desktop gave one: the window it raises needs it on Wayland.
    static constexpr const char *activationTokenKey = "activationToken";

Q_SIGNALS:
    // The user clicked one of this process's notifications.
    void opened(const QVariantMap &userInfo);
};
