#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/library/StoreTask.h"

void TavrelCompanion::openDialogue() {}

void TavrelCompanion::closeDialogue(bool restoreFocus, bool animated)
{
    (void)restoreFocus;
    (void)animated;
    stopReply();
    if (m_bubbleShowing) {
        m_bubbleShowing = false;
        m_routine.deferActions(CompanionRoutine::uptime(), 10);
        Q_EMIT changed();
    }
}

void TavrelCompanion::stopReply()
{
    if (!m_dialogueTask)
        return;
    m_dialogueGeneration = QUuid::createUuid();
    m_dialogueTask->cancel();
    m_dialogueTask.reset();
    m_busy = false;
    persistMemory();
    Q_EMIT changed();
}
