#include "Tavrel/services/TavrelWakeLock.h"

#include "Tavrel/platform/LogindSleepInhibitor.h"

TavrelWakeLock::TavrelWakeLock(std::unique_ptr<SleepInhibitor> inhibitor) : m_inhibitor(std::move(inhibitor)) {}

TavrelWakeLock::~TavrelWakeLock()
{
    if (!m_owners.isEmpty() && m_inhibitor)
        m_inhibitor->end();
}

TavrelWakeLock &TavrelWakeLock::shared()
{
    static TavrelWakeLock *instance = new TavrelWakeLock(std::make_unique<LogindSleepInhibitor>());
    return *instance;
}

void TavrelWakeLock::setActive(bool active, const QString &owner)
{
    const bool wasHeld = isHeld();
    if (active)
        m_owners.insert(owner);
    else
        m_owners.remove(owner);
    if (!m_inhibitor || wasHeld == isHeld())
        return;
    if (isHeld())
        m_inhibitor->begin();
    else
        m_inhibitor->end();
}
