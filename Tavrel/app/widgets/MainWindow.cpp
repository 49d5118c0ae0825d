#include "Tavrel/app/widgets/MainWindow.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainMenuCommands.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/ShownOnScreen.h"
#include "Tavrel/shell/widgets/TavrelSurface.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/ZefraScreenFit.h"
#include "Tavrel/platform/WindowActivation.h"
#include "Tavrel/services/QuickAccessLink.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSplitter>
#include <QWindow>

namespace {

const QString frameIdentifier = QStringLiteral("main");
constexpr QSize defaultSize(860, 700);

} // namespace

MainWindow::MainWindow(AssistantStore &store, ZefraLifecycle &lifecycle, QWidget *parent)
    : QMainWindow(parent), m_store(store), m_lifecycle(lifecycle)
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Tavrel"));
    build();
    connect(&store, &AssistantStore::settingsChanged, this, &MainWindow::languageMaybeChanged);

    ZefraScreenFit::place(this, ZefraWindowFrame::stored(frameIdentifier), defaultSize, contentMinimum());
}

// The pane's minimum (590 by 560 below the menu bar and the toolbar), and
// the sidebar's beside it while it shows.
QSize MainWindow::contentMinimum() const
{
    // The layouts keep their minimum until their next pass, which a shown
    // or hidden sidebar has only asked for: they settle first. A pass asks
    // for the one above it only as it runs, so the passes are run from the
    // sidebar's parent up to the window; otherwise, under a window manager,
    // a hidden sidebar was still counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QWidget *split = m_view->detailPane()->parentWidget();
    for (const QWidget *widget = split; widget; widget = widget->parentWidget())
        QCoreApplication::sendPostedEvents(const_cast<QWidget *>(widget), QEvent::LayoutRequest);
    const QSize laidOut = minimumSizeHint();
    const int above = laidOut.height() - split->minimumSizeHint().height();
    // Under a window manager the layouts may still hold the sidebar's
    // absence when it has just come: its width is counted here too.
    int width = 590;
    if (m_view->sidebarVisible()) {
        const auto *splitter = qobject_cast<const QSplitter *>(split);
        width += m_view->sidebar()->minimumWidth() + (splitter ? splitter->handleWidth() : 0);
    }
    return laidOut.expandedTo(QSize(width, above + 560));
}

// The window's minimum is set, not left to the layout, so that a smaller
// screen can lower it: it is set again whenever the sidebar comes or goes.
void MainWindow::followContentMinimum()
{
    ZefraScreenFit::setMinimum(this, contentMinimum());
}

MainWindow::~MainWindow() = default;

void MainWindow::build()
{
    m_language = m_store.interfaceLanguage();
    MainMenuCommands *oldCommands = m_commands;
    menuBar()->clear();
    m_commands = new MainMenuCommands(m_store, *AppServices::shared().privacy, this);
    m_commands->populate(menuBar());
    // The main window disposes of the old view, whose destructor closes the
    // windows it presented. The surface carries the window's root behaviours
    // (touch sizes). It joins the window before the view is made: the view's
    // widgets then take the surface's style and the window's palette once,
    // as the view joins, rather than a second time over the whole tree.
    // The main window shows no group box of its own: its surface takes the
    // card rules with the first one, if any.
    auto *surface = new TavrelSurface(nullptr, TavrelSurface::Cards::withTheFirst);
    setCentralWidget(surface);
    auto *view = new MainView(m_store, m_commands->action(MainMenuCommands::Command::newConversation));
    m_commands->afterNewConversation = [view] { view->focusComposer(); };
    connect(view, &MainView::titleChanged, this, &QWidget::setWindowTitle);
    connect(view, &MainView::sidebarVisibilityChanged, this, &MainWindow::followContentMinimum);
    setWindowTitle(view->windowTitleText());
    surface->setContent(view);
    m_view = view;
    if (oldCommands)
        oldCommands->deleteLater();
    if (isVisible())
        contentShown();
}

void MainWindow::languageMaybeChanged()
{
    if (m_store.interfaceLanguage() == m_language)
        return;
    // The new view shows its sidebar hidden.
    build();
    followContentMinimum();
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        contentShown();
}

void MainWindow::contentShown()
{
    // The services the window starts (hot key, companion, welcome, updates,
    // scheduler) draw nothing in it: at its first showing they wait until it
    // is on screen.
    if (windowHandle() && !windowHandle()->isExposed()) {
        QPointer<MainWindow> self(this);
        afterShownOnScreen(this, [self] {
            if (self)
                self->m_lifecycle.wire(&self->m_store);
        });
    } else {
        m_lifecycle.wire(&m_store);
    }
    if (m_view && !m_view->hasAppeared())
        m_view->appeared();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    ZefraWindowFrame::store(frameIdentifier, geometry());
    event->accept();
    QCoreApplication::quit();
}

void MainWindow::activate(const QStringList &links, const QString &activationToken)
{
    // The quick-access link stands for the global key: its panel comes
    // forward, not this window, unless other links want this one too. The
    // launch's token can activate one window only.
    QStringList own;
    bool quickAccess = false;
    for (const QString &link : links) {
        if (QuickAccessLink::matches(link))
            quickAccess = true;
        else
            own.append(link);
    }
    if (quickAccess)
        AppServices::shared().quickAccess->showFromLink(activationToken);
    if (quickAccess && own.isEmpty())
        return;
    if (isMinimized())
        showNormal();
    show();
    raise();
    WindowActivation::shared().activate(windowHandle(), quickAccess ? QString() : activationToken);
    for (const QString &link : own)
        openLink(link);
}

void MainWindow::openLink(const QString &link)
{
    if (m_view)
        m_view->openLink(link);
}
