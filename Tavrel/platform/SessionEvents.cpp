/*
 * Each setter stores the new state before it emits, so a slot that reads the getter sees the new
 * value, and repeated values stay silent.
 */
#include "Tavrel/platform/SessionEvents.h"

void SessionEvents::setSleeping(bool sleeping)
{
    if (m_sleeping == sleeping)
        return;
    m_sleeping = sleeping;
    Q_EMIT sleepingChanged(sleeping);
}

void SessionEvents::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    Q_EMIT lockedChanged(locked);
}

void SessionEvents::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    Q_EMIT activeChanged(active);
}
