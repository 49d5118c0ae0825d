#include "Tavrel/app/widgets/MainViewParts.h"

#include "Tavrel/app/widgets/PlainBanner.h"
#include "Tavrel/app/widgets/PlainConversationView.h"
#include "Tavrel/app/widgets/PlainDraftField.h"
#include "Tavrel/app/widgets/PlainHistoryHeader.h"
#include "Tavrel/app/widgets/PlainImportMenu.h"
#include "Tavrel/app/widgets/PlainProjectBar.h"

MainViewParts &MainViewParts::shared()
{
    static MainViewParts parts;
    return parts;
}

MainViewParts::MainViewParts()
{
    reset();
}

void MainViewParts::reset()
{
    projectBar = [](MainView &view) -> QWidget * { return new PlainProjectBar(view); };
    historyHeader = [](MainView &view) -> QWidget * { return new PlainHistoryHeader(view); };
    messageList = [](MainView &view) -> QWidget * { return new PlainConversationView(view); };
    errorBanner = [](MainView &view) -> QWidget * { return new PlainBanner(view, PlainBanner::Kind::error); };
    infoBanner = [](MainView &view) -> QWidget * { return new PlainBanner(view, PlainBanner::Kind::info); };
    availabilityNotice = [](MainView &view) -> QWidget * {
        return new PlainBanner(view, PlainBanner::Kind::availability);
    };
    composer = [](MainView &view) -> QWidget * { return new PlainDraftField(view); };
    importMenu = [](MainView &view) -> QWidget * { return new PlainImportMenu(view); };
}
