/*
 * Gives an action its clock and its pause after activation, which ends with another check of the
 * privacy lock.
 */
#include "Tavrel/computer/InterfaceContext.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"

double InterfaceContext::currentDate() const
{
    return now ? now() : RecordDate::now();
}

QCoro::Task<void> InterfaceContext::settle() const
{
    co_await Async::delay(settleDelay, cancellation);
    if (locked())
        throw CancellationError();
}
