/*
 * Offers the ways to import as a button with a menu. Most entries ask the main window to present a
 * sheet, while the text file entry hands the store straight to StoreCommands. update() enables or
 * disables the whole button from the store's state, at construction and at each connected signal.
 */
#include "Tavrel/app/widgets/PlainImportMenu.h"

#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

#include <QMenu>

PlainImportMenu::PlainImportMenu(MainWindowHost &view) : m_view(view)
{
    setObjectName(QStringLiteral("importMenu"));
    setText(L("Importer"));
    setIcon(MainIcons::icon(QStringLiteral("document-open")));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A plain click opens the menu; the button has no action of its own.
    setPopupMode(QToolButton::InstantPopup);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *menu = new QMenu(this);
    // The sheet is captured by value because the action outlives this constructor.
    const auto entry = [this, menu](const QString &text, MainWindowHost::Sheet sheet) {
        menu->addAction(text, this, [this, sheet] { m_view.present(sheet); });
    };
    entry(L("Conversations Codex…"), MainWindowHost::Sheet::codexSheet);
    entry(L("Projets Codex…"), MainWindowHost::Sheet::projectImport);
    entry(L("Export ChatGPT ou Tavrel…"), MainWindowHost::Sheet::archiveSheet);
    menu->addSeparator();
    entry(L("Coller du texte…"), MainWindowHost::Sheet::pasteSheet);
    menu->addAction(L("Fichier texte…"), this, [this] { StoreCommands::importFile(m_view.store()); });
    setMenu(menu);
    AssistantStore &store = view.store();
    connect(&store, &AssistantStore::runningChanged, this, &PlainImportMenu::update);
    connect(&store, &AssistantStore::selectionChanged, this, &PlainImportMenu::update);
    connect(&store, &AssistantStore::importingChanged, this, &PlainImportMenu::update);
    update();
}

void PlainImportMenu::update()
{
    const AssistantStore &store = m_view.store();
    // Either condition alone greys the button, and with it every entry of the menu.
    setEnabled(!store.busy() && !store.importing());
}
