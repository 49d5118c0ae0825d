/*
 * Answers from a list of results, refusing once it is empty, or polls every 5 ms until m_released
 * is filled.
 */
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"

#include "Tavrel/platform/Async.h"

QCoro::Task<OwnerAuthenticator::Result> ScriptedOwnerAuthenticator::authenticate(QString reason)
{
    ++calls;
    reasons.append(reason);
    if (!hold)
        co_return results.isEmpty() ? Result::refused : results.takeFirst();
    m_waiting = true;
    // Drops a result left from before this wait, so release() must come after authenticate() has
    // started.
    m_released.reset();
    while (!m_released) {
        const std::chrono::milliseconds step(5);
        co_await Async::delay(step);
    }
    m_waiting = false;
    co_return *m_released;
}

void ScriptedOwnerAuthenticator::cancel()
{
    ++cancels;
    if (m_waiting)
        m_released = Result::cancelled;
}

void ScriptedOwnerAuthenticator::release(Result result)
{
    m_released = result;
}
