#include "Tavrel/app/widgets/MainSidebar.h"

#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/shell/widgets/MainIcons.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/app/widgets/SidebarDelegates.h"
#include "Tavrel/services/widgets/TavrelTouchLayout.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/shell/widgets/TavrelMark.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int projectIdRole = Qt::UserRole + 60;

QLabel *sectionLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// A list as tall as its rows, none cut: the sidebar's sections scroll as a
// whole, in the one scroll area around them.
template <typename List> class WholeList : public List {
public:
    WholeList()
    {
        this->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        this->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        return {List::sizeHint().width(), this->contentsSize().height() + 2 * this->frameWidth()};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    void updateGeometries() override
    {
        List::updateGeometries();
        const int height = this->contentsSize().height();
        if (height != m_height) {
            m_height = height;
            this->updateGeometry();
        }
    }

private:
    int m_height = -1;
};

// The conversations of the current view. Laying the rows out measures every
// title: while the list is hidden (the sidebar starts closed, and the window
// is built before it shows) that work waits, and runs once when it shows,
// rather than at every style or parent change of the window's build.
class SidebarConversationList : public WholeList<QListView> {
public:
    SidebarConversationList()
    {
        // Its rows hang from its top: grown or shrunk to follow them, it has
        // nothing to draw again but what its new height uncovers (a changed
        // row, a new list, a new width draw themselves).
        setAttribute(Qt::WA_StaticContents);
        viewport()->setAttribute(Qt::WA_StaticContents);
    }

    void doItemsLayout() override
    {
        if (!isVisible()) {
            scheduleDelayedItemsLayout();
            return;
        }
        WholeList<QListView>::doItemsLayout();
    }

protected:
    // A row's height follows its texts alone: a row marked selected or
    // running is drawn again, and no row is laid out again (the list view
    // lays out every row shown at any change of its rows' data).
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) override
    {
        const bool marksOnly = !roles.isEmpty() && std::all_of(roles.cbegin(), roles.cend(), [](int role) {
            return role == ConversationListModel::SelectedRole || role == ConversationListModel::RunningRole;
        });
        if (marksOnly)
            QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
        else
            WholeList<QListView>::dataChanged(topLeft, bottomRight, roles);
    }

    // Titles wrap to the width alone: a list that only grew or shrank to
    // follow its own rows has them all where they were, and laying them out
    // again would measure every row shown (tens of thousands after an
    // import) and repaint what is in view.
    void resizeEvent(QResizeEvent *event) override
    {
        if (event->size().width() == event->oldSize().width())
            QAbstractItemView::resizeEvent(event);
        else
            WholeList<QListView>::resizeEvent(event);
    }
};

// The scrolled column. Laid out again when a list changes height, it asks
// the area to follow its new height in a request of its own, which would
// wait for the next pass: the window would first draw the column shortened
// but not yet placed (blank under the old scroll bar, scrolled down). Sent
// at once, the area follows before anything is drawn.
class SidebarBody : public QWidget {
protected:
    bool event(QEvent *event) override
    {
        const bool handled = QWidget::event(event);
        if (event->type() == QEvent::LayoutRequest && parentWidget())
            QCoreApplication::sendPostedEvents(parentWidget(), QEvent::LayoutRequest);
        return handled;
    }
};

void makeQuietList(QAbstractItemView *list)
{
    list->setFrameShape(QFrame::NoFrame);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setMouseTracking(true);
    // The column's own colour shows through.
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
}

} // namespace

MainSidebar::MainSidebar(MainView &view, QAction *newConversationHint) : m_view(view)
{
    setObjectName(QStringLiteral("sidebar"));
    setMinimumWidth(225);
    setMaximumWidth(330);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(header(newConversationHint));
    layout->addWidget(searchRow());

    // Section "Projets": the history views and the projects.
    auto *projectsHeader = new QHBoxLayout;
    projectsHeader->setContentsMargins(22, 0, 18, 0);
    projectsHeader->addWidget(sectionLabel(L("Projets")));
    projectsHeader->addStretch(1);
    m_newProject = new QToolButton;
    m_newProject->setIcon(MainIcons::icon(QStringLiteral("list-add")));
    m_newProject->setAutoRaise(true);
    m_newProject->setToolTip(L("Nouveau projet"));
    m_newProject->setAccessibleName(L("Nouveau projet"));
    connect(m_newProject, &QToolButton::clicked, this, [this] { m_view.present(MainView::Sheet::projectSheet); });
    projectsHeader->addWidget(m_newProject);
    // One scrolled column: the history views and projects, then the
    // conversations, so the conversations get the height the window has.
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("sidebarScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *body = new SidebarBody;
    body->setAutoFillBackground(false);
    // Its sections hang from its top: the conversations growing below what
    // is in view leave the rest as drawn.
    body->setAttribute(Qt::WA_StaticContents);
    auto *lists = new QVBoxLayout(body);
    lists->setContentsMargins(0, 0, 0, 0);
    lists->setSpacing(4);
    lists->addLayout(projectsHeader);
    m_history = new WholeList<QListWidget>;
    m_history->setObjectName(QStringLiteral("historyList"));
    makeQuietList(m_history);
    m_history->setItemDelegate(new SidebarRowDelegate(m_history));
    connect(m_history, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { activateHistoryRow(m_history->row(item)); });
    connect(m_history, &QWidget::customContextMenuRequested, this, [this](const QPoint &point) {
        if (m_history->row(m_history->itemAt(point)) != 2)
            return;
        QMenu *menu = trashMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_history->viewport()->mapToGlobal(point));
    });
    lists->addWidget(m_history);

    // Section of the conversations of the current view.
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(22, 8, 18, 0);
    m_sectionTitle = sectionLabel(QString());
    titleRow->addWidget(m_sectionTitle);
    lists->addLayout(titleRow);
    m_list = new SidebarConversationList;
    m_list->setObjectName(QStringLiteral("conversationList"));
    makeQuietList(m_list);
    m_list->setUniformItemSizes(false);
    m_list->setResizeMode(QListView::Adjust);
    // A row's height depends on how its title wraps: a list that only lays
    // out again when its height changes keeps heights of an earlier width.
    // With wrapping on, every resize lays the rows out again.
    m_list->setWordWrap(true);
    m_model = new ConversationListModel(view.store(), this);
    // A list of tens of thousands is shown a few hundred rows at a time:
    // laying out one row measures its title, and all of them at once held
    // the window for a second and more after an import.
    m_model->setBatch(300);
    m_list->setModel(m_model);
    m_rowDelegate = new ConversationRowDelegate(m_list);
    m_list->setItemDelegate(m_rowDelegate);
    // A new list's titles are measured on the worker that builds it: laid
    // out, its first rows then cost the window little. A new list lays out
    // at two widths: its rows are forgotten first, the area's scroll bar
    // goes with them, and comes back once they are laid out.
    m_model->setPreparation([this] {
        const QScrollBar *bar = m_scroll->verticalScrollBar();
        const int extent = m_scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
        const int width = m_list->viewport()->width();
        return m_rowDelegate->measureAhead(*m_list, {width, bar->isVisible() ? width + extent : width - extent});
    });
    for (QAbstractItemView *list :
         {static_cast<QAbstractItemView *>(m_history), static_cast<QAbstractItemView *>(m_list)})
        tavrelFollowTouch(list, [list](bool) { list->doItemsLayout(); });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) {
        activateConversation(index.data(ConversationListModel::IdRole).toUuid());
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint &point) {
        const QModelIndex index = m_list->indexAt(point);
        if (!index.isValid())
            return;
        QMenu *menu = conversationMenu(index.data(ConversationListModel::IdRole).toUuid(), this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(m_list->viewport()->mapToGlobal(point));
    });
    lists->addWidget(m_list);
    m_loadingNote = new QLabel(L("Chargement des conversations…"));
    m_loadingNote->setObjectName(QStringLiteral("libraryLoading"));
    m_loadingNote->setTextFormat(Qt::PlainText);
    m_loadingNote->setForegroundRole(QPalette::PlaceholderText);
    m_loadingNote->setContentsMargins(22, 4, 18, 0);
    m_loadingNote->setWordWrap(true);
    m_loadingNote->setVisible(view.store().loading());
    lists->addWidget(m_loadingNote);
    lists->addStretch(1);
    m_scroll->setWidget(body);
    layout->addWidget(m_scroll, 1);
    // Queued: the range changes while the area lays itself out.
    QScrollBar *bar = m_scroll->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &MainSidebar::showMoreNearTheEnd, Qt::QueuedConnection);
    connect(bar, &QScrollBar::rangeChanged, this, &MainSidebar::showMoreNearTheEnd, Qt::QueuedConnection);
    connect(bar, &QScrollBar::rangeChanged, this, &MainSidebar::revealSelection, Qt::QueuedConnection);
    connect(bar, &QScrollBar::rangeChanged, this, &MainSidebar::followEnd, Qt::QueuedConnection);
    // Dragged to the end, the bar means the end of the list, not of the rows
    // shown so far.
    connect(bar, &QScrollBar::sliderReleased, this, [this, bar] {
        if (bar->value() < bar->maximum() || !m_model->hasMore())
            return;
        m_followEnd = true;
        m_model->showUpTo(m_model->listedCount() - 1);
    });
    connect(bar, &QScrollBar::sliderPressed, this, [this] { m_followEnd = false; });

    auto *importRow = new QHBoxLayout;
    importRow->setContentsMargins(14, 0, 14, 14);
    if (QWidget *importMenu = MainViewParts::shared().importMenu(view))
        importRow->addWidget(importMenu);
    layout->addLayout(importRow);

    m_spinner = new QTimer(this);
    m_spinner->setInterval(90);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_rowDelegate->tick();
        m_list->viewport()->update();
    });

    AssistantStore &store = view.store();
    connect(&store, &AssistantStore::projectsChanged, this, &MainSidebar::rebuildHistory);
    connect(&store, &AssistantStore::listViewChanged, this, &MainSidebar::followStore);
    connect(&store, &AssistantStore::runningChanged, this, &MainSidebar::followStore);
    connect(&store, &AssistantStore::selectionChanged, this, &MainSidebar::followStore);
    connect(&store, &AssistantStore::selectionChanged, this, [this] {
        m_revealPending = true;
        revealSelection();
    });
    // An answer's streamed text changes nothing shown here but the rows (it
    // may match a search), which the model follows by itself.
    connect(&store, &AssistantStore::conversationsChanged, this, [this, &store] {
        if (!store.answerTextChange())
            followStore();
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, &MainSidebar::followRunning);
    connect(&store, &AssistantStore::loadingChanged, this,
            [this, &store] { m_loadingNote->setVisible(store.loading()); });
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, qOverload<>(&QWidget::update));
    rebuildHistory();
}

QWidget *MainSidebar::header(QAction *newConversationHint)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 0);
    layout->setSpacing(9);
    auto *mark = new TavrelMark;
    mark->setFixedSize(30, 30);
    layout->addWidget(mark);
    auto *name = new QLabel(QStringLiteral("Tavrel"));
    name->setTextFormat(Qt::PlainText);
    QFont headline = name->font();
    headline.setBold(true);
    headline.setPixelSize(15);
    name->setFont(headline);
    layout->addWidget(name);
    layout->addStretch(1);

    m_newMenu = new QToolButton;
    m_newMenu->setObjectName(QStringLiteral("newMenu"));
    m_newMenu->setText(L("Nouveau"));
    m_newMenu->setIcon(MainIcons::icon(QStringLiteral("list-add")));
    m_newMenu->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newMenu->setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(m_newMenu);
    // Ctrl+N belongs to the menu command; this entry only shows it.
    QString conversationText = L("Conversation");
    if (newConversationHint)
        conversationText += QLatin1Char('\t') + newConversationHint->shortcut().toString(QKeySequence::NativeText);
    menu->addAction(conversationText, this, [this] { m_view.newConversation(); });
    menu->addAction(m_view.newProjectAction());
    m_newMenu->setMenu(menu);
    layout->addWidget(m_newMenu);
    return row;
}

QWidget *MainSidebar::searchRow()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 0, 14, 0);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("sidebarSearch"));
    m_search->setPlaceholderText(L("Rechercher"));
    m_search->setText(m_view.store().search());
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) { m_view.store().setSearch(text); });
    layout->addWidget(m_search, 1);
    auto *global = new QToolButton;
    global->setIcon(MainIcons::icon(QStringLiteral("edit-find")));
    global->setAutoRaise(true);
    global->setToolTip(L("Recherche globale"));
    global->setAccessibleName(L("Recherche globale"));
    connect(global, &QToolButton::clicked, this, [this] { AppWindows::shared().showGlobalSearch(&m_view.store()); });
    layout->addWidget(global);
    return row;
}

void MainSidebar::rebuildHistory()
{
    m_history->clear();
    const auto add = [this](const QString &text, const QString &symbol, const QVariant &project = {}) {
        auto *item = new QListWidgetItem(text, m_history);
        item->setData(SidebarRowDelegate::SymbolRole, symbol);
        item->setData(projectIdRole, project);
        item->setToolTip(text);
    };
    add(L("Conversations"), QStringLiteral("chat-message-new"));
    add(L("Archives"), QStringLiteral("package-x-generic"));
    add(L("Corbeille"), QStringLiteral("user-trash"));
    for (const Project &project : m_view.store().projects())
        add(project.name, QStringLiteral("folder"), project.id);
    followStore();
}


void MainSidebar::followStore()
{
    const AssistantStore &store = m_view.store();
    const QString mode = store.historyMode();
    const std::optional<QUuid> filter = store.projectFilter();
    for (int row = 0; row < m_history->count(); ++row) {
        QListWidgetItem *item = m_history->item(row);
        bool highlighted = false;
        bool checked = false;
        if (row == 0) {
            highlighted = mode == QLatin1String("active") && !filter;
        } else if (row == 1) {
            highlighted = mode == QLatin1String("archive");
        } else if (row == 2) {
            highlighted = mode == QLatin1String("trash");
        } else {
            const QUuid project = item->data(projectIdRole).toUuid();
            checked = filter == project;
            highlighted = mode == QLatin1String("active") && checked;
        }
        item->setData(SidebarRowDelegate::HighlightedRole, highlighted);
        item->setData(SidebarRowDelegate::CheckedRole, checked);
    }
    m_sectionTitle->setText(mode == QLatin1String("trash")     ? L("Corbeille")
                            : mode == QLatin1String("archive") ? L("Archives")
                                                               : L("Conversations"));
    m_newProject->setEnabled(!store.busy());
    if (m_search->text() != store.search())
        m_search->setText(store.search());
    followRunning();
}

void MainSidebar::followRunning()
{
    if (m_model->anyRunning()) {
        if (!m_spinner->isActive())
            m_spinner->start();
    } else {
        m_spinner->stop();
    }
}

void MainSidebar::showMoreNearTheEnd()
{
    const QScrollBar *bar = m_scroll->verticalScrollBar();
    // Not under a dragged thumb: its release decides.
    if (!m_model->hasMore() || !m_list->isVisible() || bar->isSliderDown())
        return;
    // The end of the rows shown, less than a screen below what is in view.
    const int listEnd = m_list->mapTo(m_scroll->widget(), QPoint(0, m_list->height())).y();
    if (listEnd - bar->value() < 2 * m_scroll->viewport()->height())
        m_model->showMore();
}

void MainSidebar::followEnd()
{
    if (!m_followEnd)
        return;
    QScrollBar *bar = m_scroll->verticalScrollBar();
    bar->setValue(bar->maximum());
    const int count = m_model->rowCount();
    if (m_model->hasMore() || count == 0)
        return;
    // Done once the last row lies in the area's range.
    const QRect last = m_list->visualRect(m_model->index(count - 1));
    if (last.isValid() && m_list->viewport()->mapTo(m_scroll->widget(), last.bottomLeft()).y() < m_scroll->widget()->height())
        m_followEnd = false;
}

void MainSidebar::revealSelection()
{
    if (!m_revealPending)
        return;
    const std::optional<QUuid> selected = m_view.store().selectedID();
    const int row = selected ? m_model->rowOf(*selected) : -1;
    if (row < 0) {
        m_revealPending = false;
        return;
    }
    // Laid out when the sidebar shows, and the list's height followed by
    // the area around it: the range changes then, and this is asked again.
    if (!m_list->isVisible() || row >= m_model->rowCount())
        return;
    const QRect rect = m_list->visualRect(m_model->index(row));
    if (!rect.isValid())
        return;
    QWidget *body = m_scroll->widget();
    const QPoint top = m_list->viewport()->mapTo(body, rect.topLeft());
    if (top.y() + rect.height() > body->height())
        return;
    m_revealPending = false;
    const QRect inView(QPoint(0, m_scroll->verticalScrollBar()->value()), m_scroll->viewport()->size());
    // A row the user sees (one just clicked) is left where it is.
    if (inView.intersects(QRect(top, rect.size())))
        return;
    m_scroll->ensureVisible(top.x(), top.y() + rect.height() / 2, 0,
                            rect.height() / 2 + m_scroll->viewport()->height() / 3);
}

void MainSidebar::activateHistoryRow(int row)
{
    AssistantStore &store = m_view.store();
    if (row == 0)
        StoreCommands::openProject(store, std::nullopt);
    else if (row == 1)
        StoreCommands::openHistory(store, QStringLiteral("archive"));
    else if (row == 2)
        StoreCommands::openHistory(store, QStringLiteral("trash"));
    else if (QListWidgetItem *item = m_history->item(row))
        StoreCommands::openProject(store, item->data(projectIdRole).toUuid());
}

void MainSidebar::activateConversation(const QUuid &id)
{
    m_view.store().select(id);
    m_view.focusComposer();
}

QMenu *MainSidebar::trashMenu(QWidget *parent)
{
    auto *menu = new QMenu(parent);
    QAction *empty = menu->addAction(L("Vider la corbeille…"), this, [this] { m_view.requestEmptyTrash(); });
    empty->setEnabled(!StoreCommands::trashedConversationIDs(m_view.store()).isEmpty());
    return menu;
}

QMenu *MainSidebar::conversationMenu(const QUuid &id, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    AssistantStore &store = m_view.store();
    const Conversation *conversation = nullptr;
    for (const Conversation &candidate : store.conversations()) {
        if (candidate.id == id) {
            conversation = &candidate;
            break;
        }
    }
    if (!conversation)
        return menu;
    AssistantStore *storePointer = &store;
    if (conversation->isTrashed()) {
        menu->addAction(L("Restaurer"), this,
                        [storePointer, id] { StoreCommands::restoreConversation(*storePointer, id); });
        return menu;
    }
    QMenu *move = menu->addMenu(L("Déplacer"));
    move->addAction(L("Sans projet"), this,
                    [storePointer, id] { StoreCommands::moveConversation(*storePointer, id, std::nullopt); });
    for (const Project &project : store.projects()) {
        const QUuid projectID = project.id;
        move->addAction(MainIcons::menuText(project.name), this, [storePointer, id, projectID] {
            StoreCommands::moveConversation(*storePointer, id, projectID);
        });
    }
    const bool archived = conversation->isArchived();
    menu->addAction(archived ? L("Désarchiver") : L("Archiver"), this,
                    [storePointer, id, archived] { StoreCommands::setArchived(*storePointer, id, !archived); });
    menu->addSeparator();
    menu->addAction(L("Supprimer"), this, [storePointer, id] { StoreCommands::trashConversation(*storePointer, id); });
    return menu;
}

void MainSidebar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), TavrelPalette::sidebar(TavrelAppearance::shared().scheme()));
}
