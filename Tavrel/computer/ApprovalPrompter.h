#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QString>

#include <QCoroTask>

#include <optional>
#include <utility>

// What the approval dialog shows. Every text is already localised.
struct ApprovalRequest {
    QString title;
    // Shown whole in a scrolling view: nothing that will run is hidden.
    QString details;
    // Before and after texts of a file change.
    std::optional<std::pair<QString, QString>> preview;
    QString approvalButton;
    // Present when "Autoriser les demandes similaires" is offered: the
    // sentence that says what the remembered rule covers.
    std::optional<QString> scope;
    // The title of the conversation whose run asks; empty when none. Two
    // runs may ask at once, each from its own conversation.
    QString conversation;
    // Said whole beside the preview instead of its "before" side (an
    // existing file that cannot be shown).
    std::optional<QString> previewNote;
};

struct ApprovalResponse {
    enum class Button { approveOnce, cancel, approveSimilar };
    Button button = Button::cancel;
    // The "remember on this computer" check box (only with approveSimilar).
    bool rememberPermanently = false;
};

// Asks the user in a window-modal dialog. The real one lives with the
// widgets; tests install a double with preset answers.
class ApprovalPrompter {
public:
    virtual ~ApprovalPrompter() = default;

    // Nothing when no window can carry the dialog. When `cancellation`
    // fires, the dialog closes and the answer is a cancel.
    virtual QCoro::Task<std::optional<ApprovalResponse>> ask(ApprovalRequest request,
                                                             Cancellation::Token cancellation) = 0;

    // The prompter in use; none until the interface installs one (headless
    // runs then refuse every approval). Not owned.
    static ApprovalPrompter *current();
    static void install(ApprovalPrompter *prompter);
};
