/*
 * Sends notifications through asynchronous D-Bus calls and files each one's user info under the id
 * the daemon replies with. Later signals are matched by that id: a click hands the stored info to
 * opened(), and a close drops it. Bodies are escaped until the answer to requestPermission() shows
 * that the server takes no markup.
 */
#include "Tavrel/platform/FreedesktopNotifications.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/DesktopIdentity.h"
#include "Tavrel/platform/WindowActivation.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace {
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
}

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection connection, QObject *parent)
    : DesktopNotifications(parent), m_connection(std::move(connection))
{
    // Naming the service makes the bus deliver only its signals.
    m_connection.connect(QString::fromLatin1(service), QString::fromLatin1(path), interfaceName,
                         QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    m_connection.connect(QString::fromLatin1(service), QString::fromLatin1(path), interfaceName,
                         QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
    m_connection.connect(QString::fromLatin1(service), QString::fromLatin1(path), interfaceName,
                         QStringLiteral("ActivationToken"), this, SLOT(activationToken(uint, QString)));
}

void FreedesktopNotifications::requestPermission()
{
    // The freedesktop service grants no permissions; what it offers decides
    // whether the body may contain markup.
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       interfaceName, QStringLiteral("GetCapabilities"));
    // The watcher is a child of this object, which is also the connection's context, so a reply
    // that comes after its destruction runs no callback.
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        QDBusPendingReply<QStringList> reply = *watcher;
        // On an error the capabilities stay as they were; if they were never read, bodyText() goes
        // on escaping.
        if (!reply.isError())
            m_capabilities = reply.value();
        watcher->deleteLater();
    });
}

QString FreedesktopNotifications::bodyText(const QString &plain) const
{
    // A server that speaks markup would read a title such as "<b>" as markup.
    if (!m_capabilities || m_capabilities->contains(QStringLiteral("body-markup")))
        return plain.toHtmlEscaped();
    return plain;
}

void FreedesktopNotifications::post(const Notification &notification)
{
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(DesktopIdentity::entryName));
    if (notification.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       interfaceName, QStringLiteral("Notify"));
    // Id 0 replaces no earlier notification, and -1 leaves the display time to the server. The
    // "default" action is the one a click on the notification itself invokes. The title is passed
    // unescaped, since only the body may carry markup.
    call << QStringLiteral("Tavrel") << uint(0) << QString::fromLatin1(DesktopIdentity::iconName) << notification.title
         << bodyText(notification.body) << QStringList{QStringLiteral("default"), L("Ouvrir")} << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call), this);
    const QVariantMap userInfo = notification.userInfo;
    // The count at the time of posting, to compare when the id arrives. Posted at 3 and then
    // removed, the count is 4 by the reply, so the notification is closed instead of being filed.
    const quint64 removals = m_removals;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, userInfo, removals] {
        QDBusPendingReply<uint> reply = *watcher;
        if (!reply.isError()) {
            if (removals != m_removals)
                closeNotification(reply.value());
            else
                m_posted.insert(reply.value(), userInfo);
        }
        watcher->deleteLater();
    });
}

void FreedesktopNotifications::removeAllDelivered()
{
    ++m_removals;
    // The ids are copied before the map is cleared, since the loop still needs them. Clearing
    // first also means that a late click on one of them no longer opens anything.
    const QList<uint> shown = m_posted.keys();
    m_posted.clear();
    for (uint id : shown)
        closeNotification(id);
}

void FreedesktopNotifications::closeNotification(uint id)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       interfaceName, QStringLiteral("CloseNotification"));
    call << id;
    m_connection.asyncCall(call);
}

void FreedesktopNotifications::actionInvoked(uint id, const QString &)
{
    // The service's signals can concern other applications' notifications too; an id that is not
    // filed here is ignored.
    const auto it = m_posted.constFind(id);
    if (it == m_posted.constEnd())
        return;
    QVariantMap userInfo = *it;
    // take() removes the token as it reads it, so each token serves one click. Without one the key
    // is left out of the user info.
    if (const QString token = m_tokens.take(id); !token.isEmpty())
        userInfo.insert(QString::fromLatin1(activationTokenKey), token);
    // The entry stays filed until the service reports the notification closed, so a further action
    // on it is still answered.
    Q_EMIT opened(userInfo);
}

void FreedesktopNotifications::activationToken(uint id, const QString &token)
{
    // The token has to arrive before the click that uses it, and is kept only for a filed id, so
    // ids of others do not pile up in the map.
    if (m_posted.contains(id) && WindowActivation::acceptable(token))
        m_tokens.insert(id, token);
}

void FreedesktopNotifications::notificationClosed(uint id, uint)
{
    // Removing an id that is not there does nothing, so closes of other applications'
    // notifications, or of those already removed here, are harmless.
    m_posted.remove(id);
    m_tokens.remove(id);
}
