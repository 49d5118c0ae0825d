#pragma once

#include "Tavrel/platform/PasswordPrompt.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;

// The owner's password dialog: our own window-modal dialog showing why we
// ask, the system's information lines and its prompt. The field is emptied
// as soon as its text has been handed over.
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

    QPointer<QDialog> m_dialog;
    QLabel *m_reason = nullptr;
    QLabel *m_messages = nullptr;
    QLabel *m_prompt = nullptr;
    QLineEdit *m_field = nullptr;
    Answer m_answer;
};
