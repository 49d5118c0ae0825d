#pragma once

#include <chrono>

// When automatic sync attempts fall due: one every 600 seconds, manual ones
// at any time while online. Instants are read on a continuous clock that
// keeps counting while the computer sleeps; callers pass them in, so tests
// run hours in no time.
struct ZefraSyncCadence {
    using Duration = std::chrono::milliseconds;
    using Instant = std::chrono::milliseconds; // since boot, sleep included

    static constexpr Duration interval = std::chrono::seconds(600);

    Instant nextAttempt;

    explicit ZefraSyncCadence(Instant now) : nextAttempt(now + interval) {}

    // Time until the next attempt, never less than one second.
    Duration delay(Instant now) const;
    // Whether a pass may begin now; when it may, the next automatic attempt
    // moves to `interval` after now. Offline never begins.
    bool begin(Instant now, bool manual, bool online = true);

    // CLOCK_BOOTTIME.
    static Instant continuousNow();
};
