/*
 * Keeps a single due time for automatic sync attempts. Each pass allowed to begin, manual or not,
 * moves it a full interval ahead; a refused one leaves it alone.
 */
#include "Tavrel/sync/ZefraSyncCadence.h"

#include <algorithm>
#include <ctime>

ZefraSyncCadence::Duration ZefraSyncCadence::delay(Instant now) const
{
    // Due at 600 s and asked at 650 s, the difference is -50 s and the result 1 s.
    return std::max<Duration>(std::chrono::seconds(1), nextAttempt - now);
}

bool ZefraSyncCadence::begin(Instant now, bool manual, bool online)
{
    if (!online)
        return false;
    if (!manual && now < nextAttempt)
        return false;
    // Counted from now, not from the old due time: a pass begun at 700 s puts the next at 1300 s.
    nextAttempt = now + interval;
    return true;
}

ZefraSyncCadence::Instant ZefraSyncCadence::continuousNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::duration_cast<Instant>(std::chrono::seconds(now.tv_sec) +
                                               std::chrono::nanoseconds(now.tv_nsec));
}
