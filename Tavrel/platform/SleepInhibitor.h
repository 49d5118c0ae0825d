#pragma once

// Keeps the computer from idle sleep while held. The wake lock service
// (TavrelWakeLock) decides when; implementations only begin and end the hold.
// Both calls return at once and never fail visibly: a desktop without the
// system service simply sleeps as it would have.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    virtual void begin() = 0;
    virtual void end() = 0;
};
