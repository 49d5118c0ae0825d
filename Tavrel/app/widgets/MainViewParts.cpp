/*
 * Supplies the default widget for each part of the main window as a replaceable factory, kept in
 * one shared table that is filled before its first caller sees it.
 */
#include "Tavrel/host/widgets/MainViewParts.h"

#include "Tavrel/app/widgets/PlainBanner.h"
#include "Tavrel/app/widgets/PlainConversationView.h"
#include "Tavrel/app/widgets/PlainDraftField.h"
#include "Tavrel/app/widgets/PlainHistoryHeader.h"
#include "Tavrel/app/widgets/PlainImportMenu.h"
#include "Tavrel/app/widgets/PlainProjectBar.h"

MainViewParts &MainViewParts::shared()
{
    // Built on the first call, so the constructor's reset() has run before a reference is handed
    // out.
    static MainViewParts parts;
    return parts;
}

MainViewParts::MainViewParts()
{
    reset();
}

// Assigning over the factories drops earlier replacements; widgets already made from them stay as
// they are.
void MainViewParts::reset()
{
    // Only the host is passed, no parent widget: whoever calls a factory must place the new
    // widget.
    projectBar = [](MainWindowHost &view) -> QWidget * { return new PlainProjectBar(view); };
    historyHeader = [](MainWindowHost &view) -> QWidget * { return new PlainHistoryHeader(view); };
    messageList = [](MainWindowHost &view) -> QWidget * { return new PlainConversationView(view); };
    // One banner class serves three parts, told apart only by the kind fixed here.
    errorBanner = [](MainWindowHost &view) -> QWidget * { return new PlainBanner(view, PlainBanner::Kind::error); };
    infoBanner = [](MainWindowHost &view) -> QWidget * { return new PlainBanner(view, PlainBanner::Kind::info); };
    availabilityNotice = [](MainWindowHost &view) -> QWidget * {
        return new PlainBanner(view, PlainBanner::Kind::availability);
    };
    composer = [](MainWindowHost &view) -> QWidget * { return new PlainDraftField(view); };
    importMenu = [](MainWindowHost &view) -> QWidget * { return new PlainImportMenu(view); };
}
