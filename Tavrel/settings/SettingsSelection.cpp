/*
 * Stores the new section before announcing it, so listeners read the current value; setting the
 * same section emits nothing.
 */
#include "Tavrel/settings/SettingsSelection.h"

SettingsSelection &SettingsSelection::shared()
{
    static SettingsSelection selection;
    return selection;
}

void SettingsSelection::setSection(SettingsSection section)
{
    if (section == m_section)
        return;
    m_section = section;
    Q_EMIT sectionChanged(section);
}
