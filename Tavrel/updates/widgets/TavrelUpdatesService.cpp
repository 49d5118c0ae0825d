/*
 * Passes start, stop and show requests on to one update manager, which it points to but does not
 * own.
 */
#include "Tavrel/updates/widgets/TavrelUpdatesService.h"

#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/updates/TavrelUpdates.h"

TavrelUpdatesService::TavrelUpdatesService(TavrelUpdates *updates)
    : m_updates(updates ? updates : &TavrelUpdates::shared())
{}

void TavrelUpdatesService::start()
{
    m_updates->start();
}

void TavrelUpdatesService::stop()
{
    m_updates->stop();
}

void TavrelUpdatesService::show(AssistantStore *store, bool checkNow)
{
    ZefraWindows::settings(store, SettingsSection::updates);
    // The page is opened before the check is started on it.
    if (checkNow)
        m_updates->check();
}
