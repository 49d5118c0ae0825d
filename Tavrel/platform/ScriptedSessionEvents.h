/*
 * Each method plays one change through the inherited setters, so a repeated call, such as a second
 * sleep() before wake(), emits nothing.
 */
#pragma once

#include "Tavrel/platform/SessionEvents.h"

// Session events played by a test.
class ScriptedSessionEvents : public SessionEvents {
    Q_OBJECT
public:
    using SessionEvents::SessionEvents;

    void sleep() { setSleeping(true); }
    void wake() { setSleeping(false); }
    void lock() { setLocked(true); }
    void unlock() { setLocked(false); }
    void switchAway() { setActive(false); }
    void switchBack() { setActive(true); }
};
