/*
 * Builds the main window's toolbar and keeps it in step with the store. The constructor makes the
 * buttons through addButton(), which files them by Control, and refresh() looks them up there to
 * set their texts, icons and states. Store signals reach refresh() through one coalesced call,
 * while a change of the sidebar's visibility calls it directly. The engine and agent menus are
 * emptied and filled again each time they are about to open, so their entries match the store at
 * that moment; the export menu is filled once. Choices made here go out to the store, its
 * commands, the view or the application's windows.
 */
#include "Tavrel/app/widgets/MainToolbar.h"

#include "Tavrel/platform/CoalescedCall.h"

#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>

MainToolbar::MainToolbar(MainView &view) : m_view(view)
{
    setObjectName(QStringLiteral("mainToolbar"));
    setMovable(false);
    setFloatable(false);
    setIconSize(QSize(18, 18));
    // In a QMainWindow, a right click on a toolbar would otherwise reach the window, whose default
    // menu lets the user hide toolbars.
    setContextMenuPolicy(Qt::PreventContextMenu);
    AssistantStore *store = &view.store();

    QToolButton *sidebar = addButton(Control::sidebar, QStringLiteral("sidebar-show"), L("Afficher la barre latérale"));
    sidebar->setCheckable(true);
    // Tied to clicked, not toggled: refresh() calls setChecked(), which emits toggled but not
    // clicked, so following the view never sends a request back to it.
    connect(sidebar, &QToolButton::clicked, this, [this](bool on) { m_view.setSidebarVisible(on); });

    // Two empty expanding widgets share the spare width on either side of the identity, which so
    // sits midway between the button groups rather than at the window's exact centre.
    auto *leading = new QWidget;
    leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(leading);
    auto *identity = new QWidget;
    auto *identityLayout = new QHBoxLayout(identity);
    identityLayout->setContentsMargins(0, 0, 0, 0);
    identityLayout->setSpacing(8);
    identityLayout->addWidget(new ZefraIdentity);
    m_viewName = new QLabel;
    m_viewName->setTextFormat(Qt::PlainText);
    QFont headline = m_viewName->font();
    headline.setBold(true);
    m_viewName->setFont(headline);
    identityLayout->addWidget(m_viewName);
    addWidget(identity);
    auto *trailing = new QWidget;
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(trailing);

    connect(addButton(Control::palette, QStringLiteral("view-grid"), L("Actions rapides · Ctrl+K")),
            &QToolButton::clicked, this, [store] { AppWindows::shared().showCommandCenter(store); });

    // Made without a symbol: its icon and text depend on the current engine, and refresh() sets
    // both.
    QToolButton *engine = addButton(Control::enginePicker, QString(), L("Choisir le moteur"));
    engine->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    engine->setPopupMode(QToolButton::InstantPopup);
    m_engineMenu = new QMenu(engine);
    engine->setMenu(m_engineMenu);
    // aboutToShow is emitted before the menu appears, so the entries are already rebuilt when it
    // is drawn.
    connect(m_engineMenu, &QMenu::aboutToShow, this, &MainToolbar::rebuildEngineMenu);

    QToolButton *agents = addButton(Control::agents, QStringLiteral("system-users"), L("Agents"));
    agents->setPopupMode(QToolButton::InstantPopup);
    agents->setCheckable(true);
    m_agentsMenu = new QMenu(agents);
    agents->setMenu(m_agentsMenu);
    connect(m_agentsMenu, &QMenu::aboutToShow, this, &MainToolbar::rebuildAgentsMenu);

    QToolButton *exporting = addButton(Control::exportMenu, QStringLiteral("document-send"), L("Exporter"));
    exporting->setPopupMode(QToolButton::InstantPopup);
    m_exportMenu = new QMenu(exporting);
    m_exportMenu->addAction(L("Conversation…"), this, [store] { StoreCommands::exportConversation(*store); });
    // The project and library entries share one command; only the last argument tells them apart.
    m_exportMenu->addAction(L("Projet…"), this, [store] { StoreCommands::exportProject(*store, false); });
    m_exportMenu->addAction(L("Bibliothèque…"), this, [store] { StoreCommands::exportProject(*store, true); });
    exporting->setMenu(m_exportMenu);

    connect(addButton(Control::accounts, QStringLiteral("avatar-default"), L("Comptes et notifications")),
            &QToolButton::clicked, this, [this] { m_view.showConnections(); });
    connect(addButton(Control::search, QStringLiteral("edit-find"), L("Recherche globale")), &QToolButton::clicked,
            this, [store] { AppWindows::shared().showGlobalSearch(store); });
    connect(addButton(Control::settings, QStringLiteral("preferences-system"), L("Paramètres")), &QToolButton::clicked,
            this, [store] { AppWindows::shared().showSettings(store); });

    // Redrawn once per turn, however many of these a send brings.
    auto *refreshing = new CoalescedCall(this, [this] { refresh(); });
    // One loop can connect these because the member pointers all have the same type; a signal with
    // other parameters needs a connect of its own.
    for (auto signal :
         {&AssistantStore::listViewChanged, &AssistantStore::selectionChanged, &AssistantStore::composerChanged,
          &AssistantStore::connectionsChanged, &AssistantStore::availabilityChanged, &AssistantStore::runningChanged,
          &AssistantStore::agentsChanged})
        connect(store, signal, refreshing, &CoalescedCall::request);
    // An answer's streamed text changes nothing shown here.
    connect(store, &AssistantStore::conversationsChanged, refreshing, [refreshing, store] {
        if (!store->answerTextChange())
            refreshing->request();
    });
    connect(&view, &MainView::sidebarVisibilityChanged, this, &MainToolbar::refresh);
    // Comes last, as refresh() uses the view name and the sidebar, engine and agents buttons
    // without checking that they exist.
    refresh();
}

// Keeps both the button and the action that addWidget() returns. A QToolBar shows or hides an
// embedded widget through that action, so visibility goes through m_actions and everything else
// through m_buttons.
QToolButton *MainToolbar::addButton(Control control, const QString &symbol, const QString &help)
{
    auto *button = new QToolButton;
    button->setAutoRaise(true);
    if (!symbol.isEmpty())
        button->setIcon(MainIcons::icon(symbol));
    button->setToolTip(help);
    button->setAccessibleName(help);
    m_buttons.insert(control, button);
    m_actions.insert(control, addWidget(button));
    return button;
}

QToolButton *MainToolbar::button(Control control) const
{
    // Gives null for a control that was never added.
    return m_buttons.value(control);
}

bool MainToolbar::enginePickerShown() const
{
    const AssistantStore &store = m_view.store();
    // With a single engine and automatic mode off there is nothing to choose, so the picker is
    // hidden. With a single engine and automatic mode on it stays, since its menu is where
    // automatic mode can be left.
    return store.availableEngines().size() > 1 || store.automaticEngine();
}

QString MainToolbar::engineLabel() const
{
    const AssistantStore &store = m_view.store();
    return store.automaticEngine() ? L("Auto") : EngineMark::labelFor(store.engine());
}

void MainToolbar::refresh()
{
    const AssistantStore &store = m_view.store();
    const QString mode = store.historyMode();
    m_viewName->setText(mode == QLatin1String("trash")     ? L("Corbeille")
                        : mode == QLatin1String("archive") ? L("Archives")
                                                           : QString());
    // The label sits in the identity's own layout, not directly in the toolbar, so hiding the
    // widget itself works; the layout's spacing before it goes too.
    m_viewName->setVisible(mode != QLatin1String("active"));

    QToolButton *sidebar = button(Control::sidebar);
    const bool shown = m_view.sidebarVisible();
    sidebar->setChecked(shown);
    const QString sidebarHelp = shown ? L("Masquer la barre latérale") : L("Afficher la barre latérale");
    sidebar->setToolTip(sidebarHelp);
    sidebar->setAccessibleName(sidebarHelp);

    QToolButton *engine = button(Control::enginePicker);
    engine->setText(MainIcons::menuText(engineLabel()));
    engine->setIcon(store.automaticEngine() ? MainIcons::icon(QStringLiteral("tavrel-auto"))
                                            : MainIcons::engine(store.engine()));
    engine->setEnabled(!store.busy());
    m_actions.value(Control::enginePicker)->setVisible(enginePickerShown());

    QToolButton *agents = button(Control::agents);
    agents->setEnabled(!store.busy());
    // A chosen agent shows as the menu's pressed state.
    agents->setChecked(store.selectedAgentID().has_value());
}

// Filled before it is returned, so a caller gets current entries without opening the menu. The
// toolbar keeps the menu, and the next rebuild deletes these actions, so pointers to them must not
// be kept.
QMenu *MainToolbar::engineMenu()
{
    rebuildEngineMenu();
    return m_engineMenu;
}

QMenu *MainToolbar::agentsMenu()
{
    rebuildAgentsMenu();
    return m_agentsMenu;
}

void MainToolbar::rebuildEngineMenu()
{
    m_engineMenu->clear();
    AssistantStore *store = &m_view.store();
    const bool automatic = store->automaticEngine();
    QAction *autoEntry = m_engineMenu->addAction(
        MainIcons::icon(automatic ? QStringLiteral("object-select") : QStringLiteral("tavrel-auto")), L("Auto"), this,
        [store] { StoreCommands::chooseAutomaticEngine(*store); });
    autoEntry->setToolTip(L("Choisit entre le modèle local et vos services "
                            "externes actifs selon la demande."));
    // QMenu shows no tooltips by default; without this the explanation set on the automatic entry
    // would never appear.
    m_engineMenu->setToolTipsVisible(true);
    m_engineMenu->addSeparator();
    for (const AIEngine &engine : store->availableEngines()) {
        const QString id = engine.rawValue();
        // In automatic mode no engine is ticked, even if engine() still names one: the tick is
        // then on the automatic entry alone.
        const bool checked = !automatic && store->engine() == id;
        m_engineMenu->addAction(checked ? MainIcons::icon(QStringLiteral("object-select")) : MainIcons::engine(id),
                                MainIcons::menuText(engine.name()), this,
                                [store, id] { StoreCommands::chooseEngine(*store, id); });
    }
}

void MainToolbar::rebuildAgentsMenu()
{
    m_agentsMenu->clear();
    AssistantStore *store = &m_view.store();
    m_agentsMenu->addAction(L("Conversation"), this, [store] { store->setSelectedAgentID(std::nullopt); });
    for (const AgentConfig &agent : store->agents()) {
        // Agents whose engine is not connected are left out, so the list may hold only the plain
        // conversation entry above the separator.
        if (!store->isConnected(agent.engine))
            continue;
        // Copied, because the entry is triggered long after the loop's reference to the agent has
        // gone.
        const QUuid id = agent.id;
        const QString engine = agent.engine;
        m_agentsMenu->addAction(MainIcons::menuText(agent.name), this,
                                [store, id, engine] { StoreCommands::pickAgent(*store, id, engine); });
    }
    m_agentsMenu->addSeparator();
    m_agentsMenu->addAction(L("Gérer les agents…"), this, [this] { m_view.present(MainView::Sheet::agentsSheet); });
    m_agentsMenu->addAction(L("Actions sur l’ordinateur…"), this, [this] { m_view.showComputerActions(); });
    m_agentsMenu->addAction(L("Tâches programmées…"), this, [this] { m_view.present(MainView::Sheet::scheduleSheet); });
}
