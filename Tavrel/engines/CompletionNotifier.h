#pragma once

#include "Tavrel/library/Conversation.h"

#include <QObject>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <optional>

class DesktopNotifications;

// Posts "answer ready" notifications for conversations the user is not
// looking at, and turns a click on one into opening its conversation.
// Main thread.
class CompletionNotifier : public QObject {
    Q_OBJECT
public:
    // `notifications` nullptr: DesktopNotifications::shared().
    explicit CompletionNotifier(DesktopNotifications *notifications = nullptr, QObject *parent = nullptr);

    static CompletionNotifier &shared();

    // Installed by the main window; receives the clicked conversation's id.
    std::function<void(const QUuid &)> onOpen;
    // Whether the application is in front; by default the GUI application's
    // state.
    std::function<bool()> isApplicationActive;
    // Brings the application forward after a click, with the activation
    // token the click came with (empty when none); by default raises the
    // first visible window.
    std::function<void(const QString &activationToken)> activateApplication;

    // Called each time the user turns notifications on.
    void enable();
    // Posts at most one notification for the conversation whose answer ended.
    void complete(const Conversation &conversation, const std::optional<QUuid> &selectedID, bool enabled);

    static constexpr const char *conversationKey = "conversationID";

private:
    void opened(const QVariantMap &userInfo);
    bool privacyHidesContent() const;

    DesktopNotifications *m_notifications;
};
