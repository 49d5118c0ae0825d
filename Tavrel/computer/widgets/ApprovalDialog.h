#pragma once

#include "Tavrel/computer/ApprovalPrompter.h"

#include <QDialog>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

// The window-modal approval dialog: the title, the whole details in a
// scrolling view (a command or typed text is never cut), an optional before
// and after preview, and the buttons "approve", "Annuler" and, when a rule
// is offered, "Autoriser les demandes similaires" with its check box.
class ApprovalDialog : public QDialog {
    Q_OBJECT
public:
    explicit ApprovalDialog(const ApprovalRequest &request, QWidget *parent = nullptr);

    // The answer once the dialog has finished; a cancel until then.
    ApprovalResponse response() const { return m_response; }

    QPlainTextEdit *detailsView() const { return m_details; }
    QPushButton *approveButton() const { return m_approve; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *similarButton() const { return m_similar; }
    QCheckBox *rememberBox() const { return m_remember; }

private:
    void answer(ApprovalResponse::Button button);

    ApprovalResponse m_response;
    QPlainTextEdit *m_details = nullptr;
    QPushButton *m_approve = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_similar = nullptr;
    QCheckBox *m_remember = nullptr;
};
