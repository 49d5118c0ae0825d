#include "Tavrel/pane/widgets/ConversationPaneParts.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/MainViewParts.h"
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
    MainViewParts &parts = MainViewParts::shared();
    parts.projectBar = [](MainView &view) -> QWidget * { return new ProjectBar(view); };
    parts.historyHeader = [](MainView &view) -> QWidget * { return new HistoryHeader(view); };
    parts.messageList = [](MainView &view) -> QWidget * { return new ConversationArea(view); };
    parts.errorBanner = [](MainView &view) -> QWidget * {
        return new PaneBanner(view.store(), PaneBanner::Kind::error);
    };
    parts.infoBanner = [](MainView &view) -> QWidget * { return new PaneBanner(view.store(), PaneBanner::Kind::info); };
    parts.availabilityNotice = [](MainView &view) -> QWidget * { return new AvailabilityNotice(view); };
    parts.composer = [](MainView &view) -> QWidget * { return new ComposerView(view); };
    parts.importMenu = [](MainView &view) -> QWidget * { return new ImportMenu(view); };
}

} // namespace ConversationPaneParts
