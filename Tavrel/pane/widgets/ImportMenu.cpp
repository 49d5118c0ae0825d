/*
 * A button whose click opens a menu: its entries ask the host window to present a sheet, except
 * the text file, which goes straight to the store. The store's signals drive refresh(), which
 * turns the whole button, and its menu with it, on or off.
 */
#include "Tavrel/pane/widgets/ImportMenu.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QMenu>

ImportMenu::ImportMenu(MainWindowHost &view, QWidget *parent) : QToolButton(parent), m_view(view)
{
    setObjectName(QStringLiteral("importMenu"));
    setText(L("Importer"));
    setIcon(PaneSymbols::icon(QStringLiteral("tray.and.arrow.down")));
    PaneSymbols::mark(this, QStringLiteral("tray.and.arrow.down"));
    setIconSize(QSize(14, 14));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPopupMode(QToolButton::InstantPopup);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(34);
    auto *menu = new QMenu(this);
    // `sheet` is copied into the action's handler, which runs long after this helper and its
    // arguments are gone.
    const auto window = [this, menu](const QString &text, MainWindowHost::Sheet sheet) {
        menu->addAction(text, this, [this, sheet] { m_view.present(sheet); });
    };
    window(L("Conversations Codex…"), MainWindowHost::Sheet::codexSheet);
    window(L("Projets Codex…"), MainWindowHost::Sheet::projectImport);
    window(L("Export ChatGPT ou Tavrel…"), MainWindowHost::Sheet::archiveSheet);
    menu->addSeparator();
    window(L("Coller du texte…"), MainWindowHost::Sheet::pasteSheet);
    menu->addAction(L("Fichier texte…"), this, [this] { m_view.store().importFile(); });
    setMenu(menu);

    AssistantStore &store = view.store();
    for (auto signal :
         {&AssistantStore::runningChanged, &AssistantStore::selectionChanged, &AssistantStore::importingChanged})
        connect(&store, signal, this, &ImportMenu::refresh);
    refresh();
}

void ImportMenu::refresh()
{
    const AssistantStore &store = m_view.store();
    // Either condition alone turns the button off. Both are read anew at each signal, so the order
    // in which signals arrive does not matter.
    setEnabled(!store.busy() && !store.importing());
}
