/*
 * Passes lock state and changes through from the shared TavrelPrivacy object.
 */
#include "Tavrel/app/PrivacyLockService.h"

#include "Tavrel/services/TavrelPrivacy.h"

PrivacyLockService::PrivacyLockService()
{
    connect(&TavrelPrivacy::shared(), &TavrelPrivacy::lockedChanged, this, &PrivacyLockService::changed);
}

bool PrivacyLockService::locked() const
{
    return TavrelPrivacy::shared().locked();
}

void PrivacyLockService::lock()
{
    // enabled() is virtual: a subclass returning true makes this lock() work.
    if (enabled())
        TavrelPrivacy::shared().setLocked(true);
}
