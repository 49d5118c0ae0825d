#include "Tavrel/computer/widgets/ApprovalDialogPrompter.h"

#include "Tavrel/computer/widgets/ApprovalDialog.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <coroutine>
#include <deque>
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

// One approval dialog at a time: another run's request waits until the one
// shown is answered, so two dialogs never lie on top of each other and an
// answer always goes to the request the user sees.
class Turn {
public:
    Turn() : m_waiter(std::make_shared<Waiter>()) {}
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn()
    {
        std::erase(queue(), m_waiter);
        if (m_waiter->held)
            pass();
    }

    // Awaited: resumes holding the turn, or without it once `cancellation`
    // fires while waiting.
    auto take(const Cancellation::Token &cancellation)
    {
        struct Awaiter {
            Turn *turn;
            bool await_ready() const
            {
                if (busy())
                    return false;
                busy() = true;
                turn->m_waiter->held = true;
                return true;
            }
            void await_suspend(std::coroutine_handle<> handle) const
            {
                turn->m_waiter->handle = handle;
                queue().push_back(turn->m_waiter);
            }
            bool await_resume() const { return turn->m_waiter->held; }
        };
        m_cancelled = cancellation.onCancel([waiter = m_waiter] {
            QMetaObject::invokeMethod(
                qApp,
                [waiter] {
                    auto &waiting = queue();
                    if (std::find(waiting.begin(), waiting.end(), waiter) == waiting.end())
                        return;
                    std::erase(waiting, waiter);
                    resume(waiter);
                },
                Qt::QueuedConnection);
        });
        return Awaiter{this};
    }

private:
    struct Waiter {
        std::coroutine_handle<> handle;
        bool held = false;
        bool resumed = false;
    };

    static bool &busy()
    {
        static bool value = false;
        return value;
    }
    static std::deque<std::shared_ptr<Waiter>> &queue()
    {
        static std::deque<std::shared_ptr<Waiter>> value;
        return value;
    }
    // From the event loop, never from inside the dialog's own signals.
    static void resume(const std::shared_ptr<Waiter> &waiter)
    {
        QMetaObject::invokeMethod(
            qApp,
            [waiter] {
                if (waiter->handle && !waiter->resumed) {
                    waiter->resumed = true;
                    waiter->handle.resume();
                }
            },
            Qt::QueuedConnection);
    }
    static void pass()
    {
        busy() = false;
        if (queue().empty())
            return;
        std::shared_ptr<Waiter> next = queue().front();
        queue().pop_front();
        busy() = true;
        next->held = true;
        resume(next);
    }

    std::shared_ptr<Waiter> m_waiter;
    Cancellation::Registration m_cancelled;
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
    Turn turn;
    if (!co_await turn.take(cancellation) || cancellation.isCancelled())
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
