#include "Tavrel/pane/widgets/ImportMenu.h"

#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include <QMenu>

ImportMenu::ImportMenu(MainView &view, QWidget *parent) : QToolButton(parent), m_view(view)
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
    const auto window = [this, menu](const QString &text, MainView::Sheet sheet) {
        menu->addAction(text, this, [this, sheet] { m_view.present(sheet); });
    };
    window(L("Conversations Codex…"), MainView::Sheet::codexSheet);
    window(L("Projets Codex…"), MainView::Sheet::projectImport);
    window(L("Export ChatGPT ou Tavrel…"), MainView::Sheet::archiveSheet);
    menu->addSeparator();
    window(L("Coller du texte…"), MainView::Sheet::pasteSheet);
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
    setEnabled(!store.busy() && !store.importing());
}
