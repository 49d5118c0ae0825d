#include "Tavrel/mac/widgets/ApprovalDialogPrompter.h"

#include "Tavrel/mac/widgets/ApprovalDialog.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <coroutine>
#include <memory>

namespace {

// Resumes the asking task once the dialog has finished or is gone, from the
// event loop rather than from inside the dialog's own signal or destructor.
struct DialogEnd {
    struct State {
        std::coroutine_handle<> waiting;
        bool ended = false;
        bool resumed = false;
    };

    explicit DialogEnd(ApprovalDialog *dialog) : state(std::make_shared<State>())
    {
        auto end = [state = state] {
            if (state->ended)
                return;
            state->ended = true;
            QMetaObject::invokeMethod(
                qApp,
                [state] {
                    if (state->waiting && !state->resumed) {
                        state->resumed = true;
                        state->waiting.resume();
                    }
                },
                Qt::QueuedConnection);
        };
        QObject::connect(dialog, &QDialog::finished, qApp, end);
        QObject::connect(dialog, &QObject::destroyed, qApp, end);
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiting = handle; }
    void await_resume() const noexcept {}

    std::shared_ptr<State> state;
};

} // namespace

QWidget *ApprovalDialogPrompter::parentWindow()
{
    // Never an approval dialog: answering it would destroy a dialog parented
    // to it, and refuse that request without the user ever seeing it.
    QWidget *active = QApplication::activeWindow();
    while (qobject_cast<ApprovalDialog *>(active))
        active = active->parentWidget() ? active->parentWidget()->window() : nullptr;
    if (active)
        return active;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isWindow() && widget->isVisible() && !qobject_cast<ApprovalDialog *>(widget))
            return widget;
    }
    return nullptr;
}

QCoro::Task<std::optional<ApprovalResponse>> ApprovalDialogPrompter::ask(ApprovalRequest request,
                                                                         Cancellation::Token cancellation)
{
    if (cancellation.isCancelled())
        co_return ApprovalResponse{};
    QWidget *window = parentWindow();
    if (!window)
        co_return std::nullopt;
    QPointer<ApprovalDialog> dialog = new ApprovalDialog(request, window);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    DialogEnd end(dialog.data());
    // A cancelled run closes its dialog; the cancel may come from any thread.
    Cancellation::Registration registration = cancellation.onCancel([dialog] {
        QMetaObject::invokeMethod(
            qApp,
            [dialog] {
                if (dialog)
                    dialog->reject();
            },
            Qt::QueuedConnection);
    });
    window->raise();
    window->activateWindow();
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
    co_await end;
    registration.reset();
    ApprovalResponse response;
    if (dialog) {
        response = dialog->response();
        dialog->deleteLater();
    }
    co_return response;
}
