#include "Tavrel/companion/widgets/TavrelCompanion.h"

CompanionActivity TavrelCompanion::activity() const
{
    CompanionActivity activity;
    activity.enabled = m_enabled;
    activity.visible = m_visible;
    activity.paused = m_paused;
    activity.discreet = m_discreet;
    activity.suspended = systemSuspended() || m_fullscreen || m_spaceSuspended;
    activity.locked = m_privacyLocked;
    activity.bubble = m_bubbleShowing;
    activity.reducedMotion = reduceMotion();
    return activity;
}

bool TavrelCompanion::reduceMotion() const
{
    return false;
}

void TavrelCompanion::startHeartbeat()
{
    if (!m_monitor || !m_enabled || !m_visible || systemSuspended() || m_privacyLocked || m_heartbeatRunning)
        return;
    m_heartbeatRunning = true;
}

void TavrelCompanion::stopHeartbeat()
{
    m_heartbeatRunning = false;
}

void TavrelCompanion::resetPose() {}
