/*
 * Opens the secondary screens through callbacks kept in one shared object; each is tested first
 * because calling an empty std::function throws std::bad_function_call.
 */
#include "Tavrel/host/widgets/AppWindows.h"

AppWindows &AppWindows::shared()
{
    static AppWindows windows;
    return windows;
}

void AppWindows::showSettings(AssistantStore *store, const QString &section) const
{
    if (settings)
        settings(store, section);
}

void AppWindows::showAbout() const
{
    if (about)
        about();
}

void AppWindows::showGlobalSearch(AssistantStore *store) const
{
    if (globalSearch)
        globalSearch(store);
}

void AppWindows::showCommandCenter(AssistantStore *store) const
{
    if (commandCenter)
        commandCenter(store);
}
