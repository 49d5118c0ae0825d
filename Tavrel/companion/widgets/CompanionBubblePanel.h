#pragma once

#include <QPointer>
#include <QWidget>

// The frameless window of the dialogue balloon: it takes the keyboard focus
// (its text input receives keystrokes) but never becomes the main window.
// It stays above other windows, so it steps aside while an application-modal
// dialog blocks it (it would cover the dialog and could not be closed) and
// comes back when the dialog goes.
class CompanionBubblePanel : public QWidget {
    Q_OBJECT
public:
    explicit CompanionBubblePanel(QWidget *parent = nullptr);

    bool canBecomeKey() const { return true; }
    bool canBecomeMain() const { return false; }

    // The view shown in the balloon; the panel owns it.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    // Tells assistive technologies: the status element takes `text` as its
    // name and reports the change.
    void announce(const QString &text);
    QWidget *statusElement() const { return m_status; }

protected:
    bool event(QEvent *event) override;

private:
    void followBlocking();

    QPointer<QWidget> m_content;
    bool m_blocked = false;
    bool m_hiddenWhileBlocked = false;
    QWidget *m_status = nullptr;
};
