/*
 * Decides whether the end of an answer deserves a desktop notification, and carries a click on one
 * back to its conversation. The link between the two halves is the conversation id: complete()
 * writes it as text into the notification's userInfo, and opened() reads it back from there when
 * DesktopNotifications reports a click. The parts that depend on a running GUI are held in
 * replaceable function members, with the two helpers below as defaults.
 */
#include "Tavrel/engines/CompletionNotifier.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/WindowActivation.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include <QGuiApplication>
#include <QWindow>

namespace {

bool guiApplicationActive()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void raiseFirstWindow(const QString &activationToken)
{
    // The window list belongs to QGuiApplication, so under a plain QCoreApplication, or with no
    // application object, there is nothing to raise.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible()) {
            window->raise();
            WindowActivation::shared().activate(window, activationToken);
            return;
        }
    }
}

} // namespace

CompletionNotifier::CompletionNotifier(DesktopNotifications *notifications, QObject *parent)
    : QObject(parent), isApplicationActive(guiApplicationActive), activateApplication(raiseFirstWindow),
      m_notifications(notifications ? notifications : &DesktopNotifications::shared())
{
    connect(m_notifications, &DesktopNotifications::opened, this, &CompletionNotifier::opened);
}

CompletionNotifier &CompletionNotifier::shared()
{
    // The application object becomes the parent and deletes the notifier with its other children,
    // so shared() must first be called once the application exists and not after it is gone.
    static CompletionNotifier *notifier = new CompletionNotifier(nullptr, QCoreApplication::instance());
    return *notifier;
}

void CompletionNotifier::enable()
{
    m_notifications->requestPermission();
}

bool CompletionNotifier::privacyHidesContent() const
{
    return Preferences::standard().boolValue(QStringLiteral("privacyLockEnabled")) || TavrelPrivacy::shared().locked();
}

void CompletionNotifier::complete(const Conversation &conversation, const std::optional<QUuid> &selectedID,
                                  bool enabled)
{
    if (!enabled || conversation.isTrashed())
        return;
    // Being in front is not enough to stay silent: the finished conversation must also be the
    // selected one. An empty selectedID equals no id, so with nothing selected the notification is
    // posted.
    if (isApplicationActive && isApplicationActive() && selectedID == conversation.id)
        return;
    DesktopNotifications::Notification notification;
    notification.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    notification.title = conversation.failure ? L("Demande non terminée") : L("Réponse prête");
    // The title can reveal what a conversation is about, so a generic sentence replaces it as soon
    // as the privacy lock is enabled, even while it is not engaged.
    notification.body = privacyHidesContent() ? L("Ouvrez Tavrel pour consulter la réponse.") : conversation.title;
    notification.sound = true;
    notification.userInfo.insert(QString::fromLatin1(conversationKey),
                                 conversation.id.toString(QUuid::WithoutBraces).toUpper());
    m_notifications->post(notification);
}

void CompletionNotifier::opened(const QVariantMap &userInfo)
{
    const QVariant value = userInfo.value(QString::fromLatin1(conversationKey));
    if (value.typeId() != QMetaType::QString)
        return;
    const QString text = value.toString();
    // Only the plain hyphenated form the notifier writes is accepted.
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() || text.startsWith(QLatin1Char('{')))
        return;
    const QString token = userInfo.value(QString::fromLatin1(DesktopNotifications::activationTokenKey)).toString();
    // Queued so that the callbacks run from the event loop and not inside the signal's emission.
    // Both are looked up when the call runs, the conversation is opened before the window comes
    // forward, and Qt discards the call if the notifier is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, id, token] {
            if (onOpen)
                onOpen(id);
            if (activateApplication)
                activateApplication(token);
        },
        Qt::QueuedConnection);
}
