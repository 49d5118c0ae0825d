#pragma once

#include "Tavrel/library/ChatMessage.h"

#include <QFrame>
#include <QPointer>
#include <QStringList>
#include <QToolButton>

// Why the automatic mode chose as it did for one message: a floating panel
// 320 pixels wide titled "Choix automatique" with the message's routing
// reason (plain text, an empty line when there is none) and, when the
// message carries one, its reasoning effort. It names neither engine nor
// model. It closes when the user clicks elsewhere.
class AutomaticRoutePopover : public QFrame {
    Q_OBJECT
public:
    explicit AutomaticRoutePopover(const ChatMessage &message, QWidget *parent = nullptr);

    // The texts shown, top to bottom.
    QStringList lines() const;
    // Opens under `anchor` (in `owner`'s coordinates), kept on the screen.
    void popUp(QWidget *owner, const QRect &anchor);
};

// The small "info.circle" button placed beside a message whose routing
// reason is set; a click opens the popover, a second click closes it.
class AutomaticRouteDetail : public QToolButton {
    Q_OBJECT
public:
    explicit AutomaticRouteDetail(ChatMessage message, QWidget *parent = nullptr);

    const ChatMessage &message() const { return m_message; }
    void setMessage(ChatMessage message) { m_message = std::move(message); }
    // Whether the popover is open.
    bool shown() const { return m_popover && m_popover->isVisible(); }
    AutomaticRoutePopover *popover() const { return m_popover; }

    static QString helpText();

private:
    void toggle();

    ChatMessage m_message;
    QPointer<AutomaticRoutePopover> m_popover;
};
