#include "Tavrel/app/widgets/MainView.h"

#include "Tavrel/schedule/ConversationLink.h"
#include "Tavrel/host/AppServices.h"
#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/usage/ZefraWidgetRoute.h"
#include "Tavrel/platform/WindowActivation.h"
#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/host/widgets/AppWindows.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainToolbar.h"
#include "Tavrel/app/widgets/ShownOnScreen.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/StartupTrace.h"
#include "Tavrel/providers/widgets/ZefraStatisticsSettings.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/widgets/FontsAhead.h"
#include "Tavrel/shell/widgets/ZefraWindowPresentation.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QAction>
#include <QGuiApplication>
#include <QPointer>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include <malloc.h>

#include <utility>

namespace {

// After the window's first paint and what follows it at once (the folds,
// the sync's capture), not amid them.
constexpr int fontsAheadDelayMs = 250;

constexpr std::array allSheets{MainView::Sheet::projectSheet,  MainView::Sheet::codexSheet,
                               MainView::Sheet::pasteSheet,    MainView::Sheet::projectEdit,
                               MainView::Sheet::projectImport, MainView::Sheet::agentsSheet,
                               MainView::Sheet::scheduleSheet, MainView::Sheet::archiveSheet};

QStringList engineIdentifiers(const AssistantStore &store)
{
    QStringList identifiers;
    for (const AIEngine &engine : store.availableEngines())
        identifiers.append(engine.rawValue());
    return identifiers;
}

} // namespace

QString MainView::typeName(Sheet sheet)
{
    switch (sheet) {
    case Sheet::projectSheet:
        return QStringLiteral("ProjectSheet");
    case Sheet::codexSheet:
        return QStringLiteral("CodexImportView");
    case Sheet::pasteSheet:
        return QStringLiteral("PasteImportView");
    case Sheet::projectEdit:
        return QStringLiteral("ProjectPromptView");
    case Sheet::projectImport:
        return QStringLiteral("ProjectImportView");
    case Sheet::agentsSheet:
        return QStringLiteral("AgentSettingsView");
    case Sheet::scheduleSheet:
        return QStringLiteral("ScheduleView");
    case Sheet::archiveSheet:
        return QStringLiteral("ArchiveImportView");
    }
    return {};
}

MainView::MainView(AssistantStore &store, QAction *newConversation, QWidget *parent)
    : QWidget(parent), m_store(store), m_newConversation(newConversation)
{
    setObjectName(QStringLiteral("mainView"));
    for (Sheet sheet : allSheets)
        m_flags.insert(sheet, new ZefraPresentedFlag(false, this));

    m_newProject = new QAction(L("Projet…"), this);
    m_newProject->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    m_newProject->setShortcutContext(Qt::WindowShortcut);
    connect(m_newProject, &QAction::triggered, this, [this] { present(Sheet::projectSheet); });
    addAction(m_newProject);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_split = new QSplitter(Qt::Horizontal);
    m_split->setChildrenCollapsible(false);
    m_split->setHandleWidth(1);
    // The window first shows the conversation pane alone: the sidebar is
    // made the first time it is asked for.
    m_detail = new DetailPane(*this);
    m_split->addWidget(m_detail);
    m_split->setStretchFactor(0, 1);
    m_toolbar = new MainToolbar(*this);
    layout->addWidget(m_toolbar);
    layout->addWidget(m_split, 1);

    installPresentations();
    observeStore();
}

MainView::~MainView()
{
    // A new view (another language) starts with every flag false: the
    // windows the old one presented close with it.
    for (Sheet sheet : allSheets) {
        if (m_flags.value(sheet)->value())
            ZefraWindows::close(typeName(sheet));
    }
}

void MainView::installPresentations()
{
    for (Sheet sheet : allSheets) {
        ZefraPresentedFlag *flag = m_flags.value(sheet);
        const QString type = typeName(sheet);
        const AppWindows::ScreenFactory factory = AppWindows::shared().screens.value(type);
        if (!factory) {
            // Nothing to show yet for this screen: the control does nothing.
            connect(flag, &ZefraPresentedFlag::valueChanged, this, [flag](bool value) {
                if (value)
                    flag->setValue(false);
            });
            continue;
        }
        AssistantStore *store = &m_store;
        zefraWindow(this, flag, type, [factory, store] { return factory(store); });
    }
}

void MainView::observeStore()
{
    setEnabled(!m_store.resetting());
    connect(&m_store, &AssistantStore::resettingChanged, this, [this] { setEnabled(!m_store.resetting()); });
    connect(&m_store, &AssistantStore::listViewChanged, this, [this] { Q_EMIT titleChanged(windowTitleText()); });

    // The connected engines: reconciled when the window appears and at every
    // change.
    m_engineList = engineIdentifiers(m_store);
    const auto enginesMoved = [this] {
        const QStringList now = engineIdentifiers(m_store);
        if (now == m_engineList)
            return;
        m_engineList = now;
        m_store.reconcileConnections();
    };
    connect(&m_store, &AssistantStore::connectionsChanged, this, enginesMoved);
    connect(&m_store, &AssistantStore::availabilityChanged, this, enginesMoved);

    m_gptModel = m_store.gptModel();
    m_engine = m_store.engine();
    connect(&m_store, &AssistantStore::connectionsChanged, this, [this] {
        if (m_store.gptModel() == m_gptModel)
            return;
        m_gptModel = m_store.gptModel();
        Preferences::standard().set(QStringLiteral("gptModel"), m_gptModel);
    });
    connect(&m_store, &AssistantStore::composerChanged, this, [this] {
        if (m_store.engine() == m_engine)
            return;
        m_engine = m_store.engine();
        if (m_engine == QLatin1String("apple"))
            m_store.refreshAvailability();
    });
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && m_appeared)
                m_store.refreshAvailability();
        });
    }
}

void MainView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The statistics bring the most fonts of any page: loading the nine it
    // had loaded as it opened was a fifth of its first opening's work. Once
    // the window is on screen they are loaded while it idles, once in the
    // process (its interface thread keeps them).
    static bool fontsAhead = false;
    if (event->spontaneous() || std::exchange(fontsAhead, true))
        return;
    afterShownOnScreen(window(), [window = QPointer<QWidget>(window())] {
        if (window)
            FontsAhead::load(window, ZefraStatisticsSettings::fonts(), fontsAheadDelayMs);
    });
}

void MainView::appeared()
{
    m_appeared = true;
    AppServices &services = AppServices::shared();
    QPointer<MainView> self(this);
    QPointer<AssistantStore> store(&m_store);
    // The search and memory folds (on every core) and the sync's first
    // capture (the whole library encoded) wait until the window is drawn
    // rather than delay its first paint.
    afterShownOnScreen(window(), [store] {
        StartupTrace::mark("painted");
        if (!store)
            return;
        store->foldInBackground();
        AppServices::shared().sync->attach(store);
        // Its buffers, as large as the library, were freed amid the heap,
        // where the allocator keeps them: give their pages back.
        ::malloc_trim(0);
    });
    CompletionNotifier::shared().onOpen = [store](const QUuid &id) {
        if (store)
            StoreCommands::openNotifiedConversation(*store, id);
    };
    StoreCommands::startSchedules(m_store);
    if (m_store.isConnected(QStringLiteral("codex")))
        StoreCommands::refreshQuota(m_store);
    const auto raiseMain = [self](const QString &activationToken) {
        if (!self)
            return;
        QWidget *window = self->window();
        if (window->isMinimized())
            window->showNormal();
        window->show();
        window->raise();
        WindowActivation::shared().activate(window->windowHandle(), activationToken);
    };
    services.quickAccess->openMain = [raiseMain] { raiseMain(QString()); };
    // A notification click brings this window forward, never whichever
    // window happens to be listed first, with the click's activation token.
    CompletionNotifier::shared().activateApplication = raiseMain;
    focusComposer();
    m_store.reconcileConnections();
    m_store.refreshAvailability();
    m_breathe = !TavrelAppearance::shared().reduceMotion();
}

void MainView::present(Sheet sheet)
{
    if (ZefraPresentedFlag *flag = m_flags.value(sheet))
        flag->setValue(true);
}

void MainView::showConnections()
{
    AppWindows::shared().showSettings(&m_store, QStringLiteral("connections"));
}

void MainView::showComputerActions()
{
    AppWindows::shared().showSettings(&m_store, QStringLiteral("actions"));
}

void MainView::requestEmptyTrash()
{
    // Most of the trash is still in the file: asked once the library is in,
    // with the count the user is about to lose, the window going on meanwhile.
    if (m_store.loading()) {
        if (std::exchange(m_emptyTrashOnceLoaded, true))
            return;
        m_store.untilLoaded(this, [this] {
            // Not inside the landing: the confirmation turns an event loop.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_emptyTrashOnceLoaded = false;
                    requestEmptyTrash();
                },
                Qt::QueuedConnection);
        });
        return;
    }
    m_pendingTrashIDs = StoreCommands::trashedConversationIDs(m_store);
    if (m_pendingTrashIDs.isEmpty())
        return;
    m_confirmEmptyTrash = true;
    AlertRequest request;
    request.title = L("Vider la corbeille ?");
    request.text = m_pendingTrashIDs.size() == 1 ? L("Cette conversation sera définitivement supprimée. "
                                                     "Cette action est irréversible.")
                                                 : L("Ces %d conversations seront définitivement "
                                                     "supprimées. Cette action est irréversible.",
                                                     int(m_pendingTrashIDs.size()));
    request.informativeText = L("Si la synchronisation est activée, la suppression sera aussi "
                                "synchronisée avec vos autres ordinateurs.");
    request.buttons = {L("Annuler"), L("Vider la corbeille")};
    request.defaultButton = 0;
    request.cancelButton = 0;
    request.destructiveButton = 1;
    QPointer<MainView> self(this);
    const int answer = AlertPresenter::current().present(this, request);
    if (!self)
        return;
    m_confirmEmptyTrash = false;
    if (answer == 1) {
        try {
            StoreCommands::emptyTrash(m_store, m_pendingTrashIDs);
        } catch (...) {
            m_store.setErrorMessage(L("La corbeille n’a pas pu être vidée. Vos "
                                      "conversations sont conservées."));
        }
    }
    m_pendingTrashIDs.clear();
}

void MainView::newConversation()
{
    m_store.newConversation();
    focusComposer();
}

void MainView::focusComposer()
{
    if (QWidget *composer = m_detail->slotWidget(DetailPane::Slot::composer))
        composer->setFocus(Qt::OtherFocusReason);
}

void MainView::openLink(const QString &link)
{
    if (m_store.resetting())
        return;
    // A click on a scheduled run's notification in the background service.
    if (const std::optional<QUuid> conversation = ConversationLink::parse(link)) {
        // The conversation may be among those still loading.
        if (m_store.loading()) {
            m_store.untilLoaded(this, [this, link] { openLink(link); });
            return;
        }
        StoreCommands::openNotifiedConversation(m_store, *conversation);
        return;
    }
    const std::optional<ZefraWidgetRoute> route = ZefraWidgetRoutes::parse(link);
    if (!route)
        return;
    switch (*route) {
    case ZefraWidgetRoute::newConversation:
        newConversation();
        break;
    case ZefraWidgetRoute::home:
        AppWindows::shared().showSettings(&m_store, QStringLiteral("home"));
        break;
    case ZefraWidgetRoute::statistics:
        AppWindows::shared().showSettings(&m_store, QStringLiteral("statistics"));
        break;
    case ZefraWidgetRoute::open:
        break;
    }
}

MainSidebar *MainView::sidebar()
{
    if (m_sidebar)
        return m_sidebar;
    m_sidebar = new MainSidebar(*this, m_newConversation);
    m_sidebar->hide();
    m_split->insertWidget(0, m_sidebar);
    m_split->setStretchFactor(0, 0);
    m_split->setStretchFactor(1, 1);
    m_split->setSizes({265, 860});
    // Widgets made later come last in the window's tab order: the sidebar's
    // go back before the pane's, where they were when it was made first.
    QList<QWidget *> moved;
    for (QWidget *each = m_sidebar; each == m_sidebar || m_sidebar->isAncestorOf(each);
         each = each->nextInFocusChain()) {
        if (each->focusPolicy() != Qt::NoFocus)
            moved.append(each);
    }
    QWidget *before = nullptr;
    for (QWidget *each = m_detail->previousInFocusChain(); each != m_detail && !before;
         each = each->previousInFocusChain()) {
        if (each == window())
            break;
        if (each->focusPolicy() != Qt::NoFocus && each != m_sidebar && !m_sidebar->isAncestorOf(each))
            before = each;
    }
    if (before) {
        for (QWidget *each : std::as_const(moved)) {
            QWidget::setTabOrder(before, each);
            before = each;
        }
    }
    return m_sidebar;
}

bool MainView::sidebarVisible() const
{
    return m_sidebar && !m_sidebar->isHidden();
}

void MainView::setSidebarVisible(bool visible)
{
    if (visible == sidebarVisible())
        return;
    sidebar()->setVisible(visible);
    if (visible)
        m_split->setSizes({265, qMax(590, m_split->width() - 265)});
    Q_EMIT sidebarVisibilityChanged(visible);
}

QString MainView::windowTitleText() const
{
    const QString mode = m_store.historyMode();
    if (mode == QLatin1String("trash"))
        return L("Corbeille");
    if (mode == QLatin1String("archive"))
        return L("Archives");
    return QStringLiteral("Tavrel");
}
