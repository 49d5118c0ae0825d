#pragma once

#include <QPlainTextEdit>

#include <functional>

// The composer's text field: Return or Enter sends, Shift or Alt with
// Return starts a new line, Escape closes, Tab moves the focus; an input
// method's composition keeps every key. It takes the keyboard focus the
// first time it is shown in a window, once only.
class CompanionTextInput : public QPlainTextEdit {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    explicit CompanionTextInput(QWidget *parent = nullptr);

    Action submit;
    Action escape;

    bool composing() const { return m_composing; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool m_initialFocus = true;
    bool m_composing = false;
};
