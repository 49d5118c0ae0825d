/*
 * Fills the tables through which the rest of the program opens windows it does not build itself.
 * install() stores small factories in three places: the shared AppWindows, the settings page
 * registry and the hooks of the connections view. Nothing is built while it runs; a window or view
 * comes into being when its factory is called, with the store given in that call. The factories
 * capture nothing, so they stay valid after install() returns. main() runs this before it builds
 * the main window, so the entries are there when the window first needs them.
 */
#include "Tavrel/app/widgets/WindowRegistrations.h"

#include "Tavrel/agents/widgets/AgentSettingsView.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/companion/widgets/CompanionPreferencesView.h"
#include "Tavrel/conversations/widgets/ProjectPromptView.h"
#include "Tavrel/conversations/widgets/ProjectSheet.h"
#include "Tavrel/conversations/widgets/TavrelGlobalSearchView.h"
#include "Tavrel/engines/widgets/ConnectionsView.h"
#include "Tavrel/engines/widgets/ProviderConnectionRow.h"
#include "Tavrel/home/widgets/HomeSettingsView.h"
#include "Tavrel/computer/widgets/ComputerActionsSettings.h"
#include "Tavrel/computer/widgets/TavrelActionHistoryView.h"
#include "Tavrel/providers/widgets/ProviderCreditsView.h"
#include "Tavrel/providers/widgets/ProviderQuotaView.h"
#include "Tavrel/providers/widgets/ZefraStatisticsSettings.h"
#include "Tavrel/schedule/widgets/ScheduleView.h"
#include "Tavrel/services/widgets/TavrelCommandPalette.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"
#include "Tavrel/settings/widgets/AboutPanel.h"
#include "Tavrel/settings/widgets/BehaviorPreferencesView.h"
#include "Tavrel/settings/widgets/ChangelogView.h"
#include "Tavrel/settings/widgets/GeneralPreferencesView.h"
#include "Tavrel/settings/widgets/LegalView.h"
#include "Tavrel/settings/widgets/SettingsPages.h"
#include "Tavrel/settings/widgets/ZefraAboutView.h"
#include "Tavrel/settings/widgets/ZefraSettingsView.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "Tavrel/sync/widgets/SyncPreferencesView.h"
#include "Tavrel/sync/widgets/ResetPreferencesView.h"
#include "Tavrel/transfer/widgets/ArchiveImportView.h"
#include "Tavrel/transfer/widgets/CodexImportView.h"
#include "Tavrel/transfer/widgets/PasteImportView.h"
#include "Tavrel/transfer/widgets/ProjectImportView.h"
#include "Tavrel/updates/widgets/TavrelUpdatesView.h"

namespace WindowRegistrations {

// Runs once at start-up, from main(). A new settings section needs its registerPage() call here,
// and a new named screen its entry in windows.screens at the end.
void install()
{
    AppWindows &windows = AppWindows::shared();
    windows.globalSearch = [](AssistantStore *store) { TavrelGlobalSearchView::open(store); };
    windows.commandCenter = [](AssistantStore *store) { TavrelCommandCenter::show(store); };
    // Every caller reaches the one settings window; a section name it does
    // not know opens the general section.
    windows.settings = [](AssistantStore *store, const QString &section) {
        ZefraWindows::settings(store, SettingsSections::fromRawValue(section).value_or(SettingsSection::general));
    };
    // main() creates the quick access object after install() has run, so current() has to be asked
    // inside the factory; a pointer taken here and captured would be read too early.
    SettingsPages::registerPart(QStringLiteral("quickAccess"), [](AssistantStore *) {
        return new TavrelQuickAccessPreference(TavrelQuickAccess::current());
    });
    // Page factories return a raw pointer to a view that is given no parent here, so the code that
    // calls one has to take the view over.
    SettingsPages::registerPage(SettingsSection::general,
                                [](AssistantStore *store) { return new GeneralPreferencesView(store); });
    SettingsPages::registerPage(SettingsSection::behavior,
                                [](AssistantStore *store) { return new BehaviorPreferencesView(store); });
    SettingsPages::registerPage(SettingsSection::connections,
                                [](AssistantStore *store) { return new ConnectionsView(store); });
    SettingsPages::registerPage(SettingsSection::actions,
                                [](AssistantStore *store) { return new ComputerActionsSettings(store); });
    SettingsPages::registerPage(SettingsSection::companion,
                                [](AssistantStore *store) { return new CompanionPreferencesView(store); });
    // The factory signature is the same for each page; views that need nothing from the store
    // leave the argument unnamed.
    SettingsPages::registerPage(SettingsSection::home, [](AssistantStore *) { return new HomeSettingsView; });
    SettingsPages::registerPage(SettingsSection::activity,
                                [](AssistantStore *) { return new TavrelActionHistoryView; });
    SettingsPages::registerPage(SettingsSection::updates, [](AssistantStore *) { return new TavrelUpdatesView; });
    windows.about = [] { AboutPanel::show(); };
    SettingsPages::registerPage(SettingsSection::about, [](AssistantStore *) { return new ZefraAboutView; });
    SettingsPages::registerPage(SettingsSection::changelog, [](AssistantStore *) { return new ChangelogView; });
    SettingsPages::registerPage(SettingsSection::legal, [](AssistantStore *) { return new LegalView; });
    SettingsPages::registerPage(SettingsSection::sync,
                                [](AssistantStore *store) { return new SyncPreferencesView(store); });
    // A part is registered under a text where a page has a SettingsSection value. The compiler
    // cannot check that text, so renaming it here means renaming it where the part is requested.
    SettingsPages::registerPart(QStringLiteral("reset"),
                                [](AssistantStore *store) { return new ResetPreferencesView(store); });
    SettingsPages::registerPage(SettingsSection::statistics,
                                [](AssistantStore *store) { return new ZefraStatisticsSettings(store); });
    // The quota view is made per provider and gets no store, unlike the pages above.
    ProviderConnectionRow::setQuotaViewFactory([](AIEngine provider) { return new ProviderQuotaView(provider); });
    // The snapshot may be empty, and it is passed on as it is: CodexCreditsView has to accept
    // std::nullopt as well as a real snapshot.
    ConnectionsView::services().creditsView = [](const std::optional<QuotaSnapshot> &snapshot) {
        return new CodexCreditsView(snapshot);
    };
    // The screens from here on are found by name. Each key is spelled like the class it builds,
    // and code that opens a screen must use exactly that text, since a mismatch shows up only at
    // run time.
    windows.screens.insert(QStringLiteral("ProjectSheet"),
                           [](AssistantStore *store) { return new ProjectSheet(store); });
    windows.screens.insert(QStringLiteral("ProjectPromptView"),
                           [](AssistantStore *store) { return new ProjectPromptView(store); });
    windows.screens.insert(QStringLiteral("AgentSettingsView"),
                           [](AssistantStore *store) { return new AgentSettingsView(store); });
    windows.screens.insert(QStringLiteral("PasteImportView"),
                           [](AssistantStore *store) { return new PasteImportView(store); });
    windows.screens.insert(QStringLiteral("ProjectImportView"),
                           [](AssistantStore *store) { return new ProjectImportView(store); });
    windows.screens.insert(QStringLiteral("CodexImportView"),
                           [](AssistantStore *store) { return new CodexImportView(store); });
    windows.screens.insert(QStringLiteral("ArchiveImportView"),
                           [](AssistantStore *store) { return new ArchiveImportView(store); });
    windows.screens.insert(QStringLiteral("ScheduleView"),
                           [](AssistantStore *store) { return new ScheduleView(store); });
}

} // namespace WindowRegistrations
