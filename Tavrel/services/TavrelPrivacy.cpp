#include "Tavrel/services/TavrelPrivacy.h"

TavrelPrivacy &TavrelPrivacy::shared()
{
    static TavrelPrivacy *instance = new TavrelPrivacy;
    return *instance;
}

void TavrelPrivacy::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    Q_EMIT lockedChanged();
}
