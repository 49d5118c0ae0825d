#pragma once

#include "Tavrel/computer/ApprovalPrompter.h"

// Shows approvals as window-modal dialogs on the active window (else the
// first visible window), with the application brought to the front.
class ApprovalDialogPrompter : public ApprovalPrompter {
public:
    QCoro::Task<std::optional<ApprovalResponse>> ask(ApprovalRequest request,
                                                     Cancellation::Token cancellation) override;

    // The window a dialog would attach to; none when no window is shown.
    static QWidget *parentWindow();
};
