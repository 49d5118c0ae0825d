#include "Tavrel/computer/InterfaceContext.h"

#include "Tavrel/library/RecordDate.h"

#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

double InterfaceContext::currentDate() const
{
    return now ? now() : RecordDate::now();
}

QCoro::Task<void> InterfaceContext::settle() const
{
    cancellation.throwIfCancelled();
    QTimer timer;
    timer.setSingleShot(true);
    QPointer<QTimer> guard(&timer);
    // A cancellation ends the wait at once; it may come from another thread.
    auto registration = cancellation.onCancel([guard] {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard] {
                if (guard)
                    guard->start(0);
            },
            Qt::QueuedConnection);
    });
    timer.start(settleDelay);
    // Awaited as a timer, not as a signal: the timeout signal's private
    // argument upsets the signal awaiter under the undefined-behaviour
    // sanitizer.
    co_await timer;
    registration.reset();
    cancellation.throwIfCancelled();
    if (locked())
        throw CancellationError();
}
