#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/platform/Preferences.h"

void TavrelCompanion::makePanel()
{
    throw BridgeError(L("Les dessins du compagnon ne sont pas disponibles."));
}

void TavrelCompanion::checkPresence() {}

void TavrelCompanion::reposition() {}

void TavrelCompanion::setSize(double size)
{
    m_size = CompanionGeometry::validSize(size);
    m_preferences.set(QStringLiteral("companionSize"), m_size);
    reposition();
    Q_EMIT changed();
}

void TavrelCompanion::removeMouseMonitors() {}

void TavrelCompanion::orderOutVisibleParts() {}

void TavrelCompanion::closePanels() {}

void TavrelCompanion::beginDrag() {}

void TavrelCompanion::drag(QPointF origin)
{
    (void)origin;
}

void TavrelCompanion::endDrag() {}
