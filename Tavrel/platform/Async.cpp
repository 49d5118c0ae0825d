#include "Tavrel/platform/Async.h"

#include <QCoroSignal>
#include <QPointer>

namespace Async {

QCoro::Task<void> delay(std::chrono::milliseconds duration, Cancellation::Token token)
{
    token.throwIfCancelled();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(duration);
    QPointer<QTimer> guard(&timer);
    // The cancel may come from another thread: hop to the timer's thread.
    auto registration = token.onCancel([guard] {
        if (guard)
            QMetaObject::invokeMethod(guard.data(), [guard] { if (guard) guard->start(0); }, Qt::QueuedConnection);
    });
    timer.start();
    co_await qCoro(&timer, &QTimer::timeout);
    registration.reset();
    token.throwIfCancelled();
}

} // namespace Async
