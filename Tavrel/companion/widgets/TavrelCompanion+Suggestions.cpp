#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/library/StoreTask.h"

void TavrelCompanion::requestAutomatic(double now)
{
    (void)now;
}

void TavrelCompanion::cancelAutomatic()
{
    if (m_automaticTask)
        m_automaticTask->cancel();
    m_automaticTask.reset();
    m_gate.suspend(now());
}
