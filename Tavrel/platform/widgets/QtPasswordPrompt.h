#pragma once

#include "Tavrel/platform/PasswordPrompt.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;

// The owner's password dialog: our own window-modal dialog showing why we
// ask, the system's information lines and its prompt. The field is emptied,
// undo history included, as soon as its text has been handed over or the
// dialog closes, and our copy of the text is overwritten. A dialog that goes
// away with its parent window answers "cancelled".
class QtPasswordPrompt : public PasswordPrompt {
public:
    QtPasswordPrompt();
    ~QtPasswordPrompt() override;

    void ask(const Request &request, Answer answer) override;
    void dismiss() override;

    // The dialog while it is shown (tests).
    QDialog *dialog() const { return m_dialog; }

private:
    void finish(bool accepted);
    // Empties the field for good: no undo step keeps the text.
    void wipeField();
    void dialogDestroyed();

    QPointer<QDialog> m_dialog;
    QLabel *m_reason = nullptr;
    QLabel *m_messages = nullptr;
    QLabel *m_prompt = nullptr;
    QLineEdit *m_field = nullptr;
    QPushButton *m_unlock = nullptr;
    QMetaObject::Connection m_destroyed;
    Answer m_answer;
};
