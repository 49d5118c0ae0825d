#include "Tavrel/companion/widgets/TavrelCompanion.h"

void TavrelCompanion::makeStatusItem() {}

void TavrelCompanion::refreshMenu() {}

void TavrelCompanion::removeStatusItem() {}

QMenu *TavrelCompanion::makeMenu()
{
    return nullptr;
}
