#include "Tavrel/platform/Async.h"

#include <QPointer>

#include <coroutine>

namespace {

// Resumes the coroutine on the timer's next timeout. Our own awaiter: awaiting
// the timeout signal through qCoro() binds its private-signal tag to a null
// reference, which the sanitizer build rightly refuses.
class TimeoutAwaiter {
public:
    explicit TimeoutAwaiter(QTimer &timer) : m_timer(timer) {}
    bool await_ready() const noexcept { return !m_timer.isActive(); }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_connection = QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this, handle] {
            QObject::disconnect(m_connection);
            handle.resume();
        });
    }
    void await_resume() const noexcept {}

private:
    QTimer &m_timer;
    QMetaObject::Connection m_connection;
};

} // namespace

namespace Async {

QCoro::Task<void> delay(std::chrono::milliseconds duration, Cancellation::Token token)
{
    token.throwIfCancelled();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(duration);
    QPointer<QTimer> guard(&timer);
    // The cancel may come from another thread: hop to the timer's thread and
    // let the timer fire at once.
    auto registration = token.onCancel([guard] {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard] {
                if (guard)
                    guard->start(0);
            },
            Qt::QueuedConnection);
    });
    timer.start();
    co_await TimeoutAwaiter(timer);
    registration.reset();
    token.throwIfCancelled();
}

} // namespace Async
