/*
 * Fills the shared MainViewParts table with factories for the pieces of the conversation pane. No
 * widget is made here: each one is created when its factory is called with the window's host. No
 * parent is passed, so the caller has to place the result in a layout or otherwise own it.
 */
#include "Tavrel/pane/widgets/ConversationPaneParts.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/pane/widgets/AvailabilityNotice.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/ConversationArea.h"
#include "Tavrel/pane/widgets/HistoryHeader.h"
#include "Tavrel/pane/widgets/ImportMenu.h"
#include "Tavrel/pane/widgets/PaneBanner.h"
#include "Tavrel/pane/widgets/ProjectBar.h"

namespace ConversationPaneParts {

void install()
{
    // Held by reference, so the assignments below change the shared table itself.
    MainViewParts &parts = MainViewParts::shared();
    parts.projectBar = [](MainWindowHost &view) -> QWidget * { return new ProjectBar(view); };
    parts.historyHeader = [](MainWindowHost &view) -> QWidget * { return new HistoryHeader(view); };
    parts.messageList = [](MainWindowHost &view) -> QWidget * { return new ConversationArea(view); };
    // Both banners are one class told apart by Kind, and they take the store rather than the host.
    parts.errorBanner = [](MainWindowHost &view) -> QWidget * {
        return new PaneBanner(view.store(), PaneBanner::Kind::error);
    };
    parts.infoBanner = [](MainWindowHost &view) -> QWidget * { return new PaneBanner(view.store(), PaneBanner::Kind::info); };
    parts.availabilityNotice = [](MainWindowHost &view) -> QWidget * { return new AvailabilityNotice(view); };
    parts.composer = [](MainWindowHost &view) -> QWidget * { return new ComposerView(view); };
    parts.importMenu = [](MainWindowHost &view) -> QWidget * { return new ImportMenu(view); };
}

} // namespace ConversationPaneParts
