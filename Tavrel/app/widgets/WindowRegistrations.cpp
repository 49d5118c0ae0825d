#include "Tavrel/app/widgets/WindowRegistrations.h"

#include "Tavrel/agents/widgets/AgentSettingsView.h"
#include "Tavrel/app/widgets/AppWindows.h"
#include "Tavrel/conversations/widgets/ProjectPromptView.h"
#include "Tavrel/conversations/widgets/ProjectSheet.h"
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"
#include "Tavrel/engines/widgets/ConnectionsView.h"
#include "Tavrel/home/widgets/HomeSettingsView.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/mac/widgets/MacActionsSettings.h"
#include "Tavrel/schedule/widgets/ScheduleView.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

namespace WindowRegistrations {

void install()
{
    AppWindows &windows = AppWindows::shared();
    windows.globalSearch = [](AssistantStore *store) { TavrelGlobalSearchView::open(store); };
    // The settings window groups these pages; until it exists each section
    // that has a page opens it in a window of its own, and the general
    // section opens the connections, the first thing a new user sets up.
    windows.settings = [](AssistantStore *store, const QString &section) {
        if (section == QLatin1String("actions")) {
            MacActionsSettings::open(store);
            return;
        }
        if (section == QLatin1String("home")) {
            HomeSettingsView::open();
            return;
        }
        if (section == QLatin1String("general") || section == QLatin1String("connections"))
            ZefraWindows::open(QStringLiteral("connections"), L("Connexions"), QSize(720, 650), {},
                               [store] { return new ConnectionsView(store); });
    };
    windows.screens.insert(QStringLiteral("ProjectSheet"),
                           [](AssistantStore *store) { return new ProjectSheet(store); });
    windows.screens.insert(QStringLiteral("ProjectPromptView"),
                           [](AssistantStore *store) { return new ProjectPromptView(store); });
    windows.screens.insert(QStringLiteral("AgentSettingsView"),
                           [](AssistantStore *store) { return new AgentSettingsView(store); });
    windows.screens.insert(QStringLiteral("ScheduleView"),
                           [](AssistantStore *store) { return new ScheduleView(store); });
}

} // namespace WindowRegistrations
