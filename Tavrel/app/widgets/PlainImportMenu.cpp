#include "Tavrel/app/widgets/PlainImportMenu.h"

#include "Tavrel/app/StoreCommands.h"
#include "Tavrel/app/widgets/MainIcons.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/library/Localization.h"

#include <QMenu>

PlainImportMenu::PlainImportMenu(MainView &view) : m_view(view)
{
    setObjectName(QStringLiteral("importMenu"));
    setText(L("Importer"));
    setIcon(MainIcons::icon(QStringLiteral("document-open")));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setPopupMode(QToolButton::InstantPopup);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *menu = new QMenu(this);
    const auto entry = [this, menu](const QString &text, MainView::Sheet sheet) {
        menu->addAction(text, this, [this, sheet] { m_view.present(sheet); });
    };
    entry(L("Conversations Codex…"), MainView::Sheet::codexSheet);
    entry(L("Projets Codex…"), MainView::Sheet::projectImport);
    entry(L("Export ChatGPT ou Tavrel…"), MainView::Sheet::archiveSheet);
    menu->addSeparator();
    entry(L("Coller du texte…"), MainView::Sheet::pasteSheet);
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
    setEnabled(!store.busy() && !store.importing());
}
