/*
 * Forwards lock state and requests to the shared TavrelPrivacy and keeps no copy of its own.
 */
#include "Tavrel/host/PrivacyLockService.h"

#include "Tavrel/services/TavrelPrivacy.h"

PrivacyLockService::PrivacyLockService()
{
    TavrelPrivacy &privacy = TavrelPrivacy::shared();
    // Both signals become changed(), which carries no value, so listeners read the state again.
    connect(&privacy, &TavrelPrivacy::lockedChanged, this, &PrivacyLockService::changed);
    connect(&privacy, &TavrelPrivacy::stateChanged, this, &PrivacyLockService::changed);
}

bool PrivacyLockService::enabled() const
{
    return TavrelPrivacy::shared().enabled();
}

bool PrivacyLockService::locked() const
{
    return TavrelPrivacy::shared().locked();
}

void PrivacyLockService::lock()
{
    if (enabled())
        TavrelPrivacy::shared().lock();
}
