/*
 * Shows the selected conversation's project and memory setting, and passes the user's choices back
 * to the store. State runs one way round: the menu and the switch write to AssistantStore, its
 * signals ask for a coalesced refresh(), and refresh() reads the store again. The widgets hold no
 * state of their own that the store would have to match. The project menu is outside that loop,
 * being filled afresh each time it is about to open.
 */
#include "Tavrel/pane/widgets/ProjectBar.h"

#include "Tavrel/platform/CoalescedCall.h"

#include "Tavrel/host/widgets/MainWindowHost.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/PaneSwitch.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/routing/widgets/ComposerModelMenus.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

ProjectBar::ProjectBar(MainWindowHost &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("projectBar"));
    QFont caption = font();
    caption.setPixelSize(12);
    setFont(caption);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(28, 12, 28, 12);
    layout->setSpacing(12);
    m_project = new QToolButton(this);
    m_project->setObjectName(QStringLiteral("projectMenu"));
    m_project->setAutoRaise(true);
    m_project->setPopupMode(QToolButton::InstantPopup);
    m_project->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_project->setIcon(PaneSymbols::secondaryIcon(QStringLiteral("folder")));
    PaneSymbols::mark(m_project, QStringLiteral("folder"));
    m_project->setIconSize(QSize(13, 13));
    m_project->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_project->setForegroundRole(QPalette::PlaceholderText);
    // The menu exists, empty, from the start so that aboutToShow can fill it. setMenu() takes no
    // ownership; the button owns the menu as its parent.
    m_project->setMenu(new QMenu(m_project));
    connect(m_project->menu(), &QMenu::aboutToShow, this, &ProjectBar::rebuildMenu);
    layout->addWidget(m_project);
    layout->addStretch(1);
    m_memory = new PaneSwitch(L("Mémoire"), this);
    m_memory->setObjectName(QStringLiteral("memorySwitch"));
    m_memory->setToolTip(L("Extraits des autres conversations du même projet"));
    // When refresh() moves the switch, the store already holds that value, so the comparison keeps
    // it from being written back.
    connect(m_memory, &PaneSwitch::toggled, this, [this](bool on) {
        if (m_view.store().useMemory() != on)
            m_view.store().setUseMemory(on);
    });
    layout->addWidget(m_memory);

    AssistantStore &store = view.store();
    // Redrawn once per turn, however many of these a send brings.
    auto *refreshing = new CoalescedCall(this, [this] { refresh(); });
    for (auto signal : {&AssistantStore::selectionChanged, &AssistantStore::projectsChanged,
                        &AssistantStore::runningChanged, &AssistantStore::composerChanged})
        connect(&store, signal, refreshing, &CoalescedCall::request);
    // An answer's streamed text changes nothing shown here.
    connect(&store, &AssistantStore::conversationsChanged, refreshing, [refreshing, &store] {
        if (!store.answerTextChange())
            refreshing->request();
    });
    // The signals tell only of later changes, so the first state is read here.
    refresh();
}

void ProjectBar::refresh()
{
    const AssistantStore &store = m_view.store();
    const std::optional<Project> project = store.currentProject();
    m_project->setText(ComposerModelMenus::menuText(project ? project->name : L("Sans projet")));
    m_project->setEnabled(!store.busy());
    m_memory->setEnabled(!store.busy());
    if (m_memory->isChecked() != store.useMemory())
        m_memory->setChecked(store.useMemory());
}

QMenu *ProjectBar::menu()
{
    // No aboutToShow has come when a caller asks directly, so the items are filled here.
    // Rebuilding deletes the earlier items: a QAction taken from the menu before must not be kept.
    rebuildMenu();
    return m_project->menu();
}

void ProjectBar::rebuildMenu()
{
    QMenu *menu = m_project->menu();
    menu->clear();
    AssistantStore *store = &m_view.store();
    menu->addAction(L("Sans projet"), this, [store] { store->assignProject(std::nullopt); });
    for (const Project &project : store->projects()) {
        // Copied because the action fires long after the loop's reference has gone.
        const QUuid id = project.id;
        QAction *item = menu->addAction(ComposerModelMenus::menuText(project.name), this,
                                        [store, id] { store->assignProject(id); });
        // The identifier tells items apart even when two projects bear the same name.
        item->setData(id);
    }
    if (store->currentProject()) {
        menu->addSeparator();
        menu->addAction(L("Instructions du projet…"), this, [this] { m_view.present(MainWindowHost::Sheet::projectEdit); });
    }
}
