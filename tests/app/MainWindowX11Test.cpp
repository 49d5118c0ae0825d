// The main window under a real window manager: an Xvfb of the test's own
// with openbox, Qt on xcb. The program runs itself once per screen, a
// laptop's 1366 by 700 and a small 1024 by 540, each run on a server of its
// own. Sizes are read back from the server, as the manager left them.
#include "PaneControls.h"
#include "RecordingServices.h"
#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/DetailPane.h"
#include "Tavrel/app/widgets/MainSidebar.h"
#include "Tavrel/app/widgets/MainToolbar.h"
#include "Tavrel/app/widgets/MainView.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/host/widgets/MainViewParts.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/pane/widgets/ConversationPaneParts.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/PrivateXServer.h"
#include "tests/support/XReader.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's names clash with Qt's.
#undef Expose
#undef Bool
#undef None

namespace {

// The screen of this run, "WIDTHxHEIGHT"; empty in the run that starts one
// run per screen.
const char *const screenVariable = "TAVREL_MAIN_WINDOW_X11_SCREEN";
PrivateXServer *xServer = nullptr;
QString missingTools;

bool desktopRequired()
{
    return qEnvironmentVariable("TAVREL_REQUIRE_DESKTOP_SESSION") == QLatin1String("1");
}

QRect screenArea()
{
    const QStringList size = qEnvironmentVariable(screenVariable).split(QLatin1Char('x'));
    return size.size() == 2 ? QRect(0, 0, size[0].toInt(), size[1].toInt()) : QRect();
}

QString said(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

QString said(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

// The client window as the server has it: its place on the screen and its
// size, with the frame the manager drew around it; nothing while unmapped
// or not yet framed.
struct ServerGeometry {
    QRect window;
    QRect frame;
};

std::optional<ServerGeometry> serverGeometry(const XReader &x, Window window)
{
    const QList<unsigned long> extents = x.property(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    XWindowAttributes attributes{};
    if (extents.size() != 4 || !XGetWindowAttributes(x.display(), window, &attributes) ||
        attributes.map_state != IsViewable)
        return std::nullopt;
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &left, &top, &child);
    const QRect inner(left, top, attributes.width, attributes.height);
    return ServerGeometry{
        inner, inner.marginsAdded(QMargins(int(extents[0]), int(extents[2]), int(extents[1]), int(extents[3])))};
}

// The smallest size the window tells the manager (WM_NORMAL_HINTS).
QSize toldMinimum(const XReader &x, Window window)
{
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(x.display(), window, &hints, &supplied) || !(hints.flags & PMinSize))
        return {};
    return QSize(hints.min_width, hints.min_height);
}

// Asks the manager, as a pager or a drag of the frame's corner does, to
// make the window 1 by 1: it gives the window its minimum instead. Returns
// the size the server then has, once Qt has taken it in too.
std::optional<QSize> shrinkThroughTheManager(const XReader &x, QWidget &window)
{
    const Window id = Window(window.winId());
    // Qt sends its hints on its own connection: the request must not reach
    // the manager before them.
    if (!QTest::qWaitFor([&] { return toldMinimum(x, id) == window.minimumSize(); }, TAVREL_TEST_WAIT_MS)) {
        qWarning("the server holds a minimum of %s, Qt %s", qPrintable(said(toldMinimum(x, id))),
                 qPrintable(said(window.minimumSize())));
        return std::nullopt;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = x.atom("_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    // Width and height given, from a pager.
    event.xclient.data.l[0] = (1 << 10) | (1 << 11) | (2 << 12);
    event.xclient.data.l[3] = 1;
    event.xclient.data.l[4] = 1;
    XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(x.display(), False);
    std::optional<ServerGeometry> geometry;
    const bool settled = QTest::qWaitFor(
        [&] {
            geometry = serverGeometry(x, id);
            return geometry && geometry->window.size() == window.minimumSize() && window.size() == window.minimumSize();
        },
        TAVREL_TEST_WAIT_MS);
    if (!settled) {
        qWarning("asked for 1x1 with a minimum of %s: the server has %s, Qt %s", qPrintable(said(window.minimumSize())),
                 geometry ? qPrintable(said(geometry->window)) : "no framed window", qPrintable(said(window.size())));
        return std::nullopt;
    }
    return geometry->window.size();
}

} // namespace

class MainWindowX11Test : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!missingTools.isEmpty()) {
            const QString why = missingTools + QStringLiteral("the main window is not tried under a window manager");
            if (desktopRequired())
                QFAIL(qPrintable(why));
            QSKIP(qPrintable(why));
        }
        QVERIFY(xServer->launch(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}) > 0);
        XReader x;
        QTRY_VERIFY(x.managed());
        QTRY_COMPARE(QGuiApplication::primaryScreen()->availableGeometry(), screenArea());
    }

    // With the sidebar shown, the window the manager makes as small as it
    // can keeps the pane at its own minimum beside the sidebar's, lowered
    // only where the screen is smaller: the composer's send button, the
    // memory switch and the messages' scroll bar stay inside it, and its
    // frame on the screen. With the sidebar hidden again, the window may be
    // as narrow as the pane.
    void smallestWindowKeepsThePaneBesideTheSidebar()
    {
        StoreFixture fixture;
        fixture.markMigrated();
        RecordingServices services;
        const Conversation conversation = PaneControls::longConversation();
        fixture.writeLibrary({conversation});
        // The application's own pane.
        ConversationPaneParts::install();
        struct PartsGo {
            ~PartsGo() { MainViewParts::shared().reset(); }
        } partsGo;
        const QRect area = screenArea();
        std::shared_ptr<StoreTask> schedules;
        {
            auto store = fixture.makeStore();
            ZefraLifecycle lifecycle;
            MainWindow window(*store, lifecycle);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
            schedules = store->scheduleTask();
            XReader x;
            const Window id = Window(window.winId());
            QTRY_VERIFY(serverGeometry(x, id));
            QTRY_VERIFY(!store->loading());
            store->select(conversation.id);
            MainView *view = window.view();
            QToolButton *sidebarButton = window.findChild<MainToolbar *>()->button(MainToolbar::Control::sidebar);
            QVERIFY(sidebarButton);

            QTest::mouseClick(sidebarButton, Qt::LeftButton);
            QVERIFY(view->sidebarVisible());
            const std::optional<QSize> smallest = shrinkThroughTheManager(x, window);
            QVERIFY(smallest);
            const std::optional<ServerGeometry> geometry = serverGeometry(x, id);
            QVERIFY(geometry);
            QVERIFY2(area.contains(geometry->frame), qPrintable(QStringLiteral("frame ") + said(geometry->frame)));
            DetailPane *pane = view->detailPane();
            QVERIFY2(smallest->width() >= 225 + 590 && view->sidebar()->width() >= 225 && pane->width() >= 590,
                     qPrintable(QStringLiteral("sidebar %1 wide, pane %2 wide in a window %3 wide")
                                    .arg(view->sidebar()->width())
                                    .arg(pane->width())
                                    .arg(smallest->width())));
            // The laptop holds the pane's whole height; the small screen does
            // not, and its messages give way.
            QCOMPARE(pane->height() >= 560, area.height() >= 700);
            // Qt's window is the server's size: the controls lie inside the
            // window as the manager left it.
            TAVREL_VERIFY_PANE_CONTROLS_WHOLE(pane);
            const QString shots = qEnvironmentVariable("TAVREL_MAIN_WINDOW_SHOTS");
            if (!shots.isEmpty()) {
                window.repaint();
                XSync(x.display(), False);
                const QString name = QStringLiteral("main-minimum-sidebar-%1x%2.png").arg(area.width()).arg(area.height());
                QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(shots).filePath(name)));
            }

            QTest::mouseClick(sidebarButton, Qt::LeftButton);
            QVERIFY(!view->sidebarVisible());
            const std::optional<QSize> narrowest = shrinkThroughTheManager(x, window);
            QVERIFY(narrowest);
            QCOMPARE(narrowest->width(), 590);
        }
        // The store cancels its schedule loop as it goes; the loop ends in a
        // later turn, before the process does.
        if (schedules)
            QTRY_VERIFY(schedules->isFinished());
    }
};

// Without a screen named, runs this program once per screen and fails when
// a run does.
int runPerScreen(char **argv)
{
    int status = 0;
    for (const char *screen : {"1366x700", "1024x540"}) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(screenVariable, screen, 1);
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        int ended = 0;
        if (child < 0 || ::waitpid(child, &ended, 0) != child || !WIFEXITED(ended) || WEXITSTATUS(ended) != 0) {
            std::printf("FAIL: the run on a %s screen failed\n", screen);
            status = 1;
        }
    }
    return status;
}

int main(int argc, char **argv)
{
    if (screenArea().isEmpty())
        return runPerScreen(argv);
    PrivateXServer server;
    const QByteArray screen = qgetenv(screenVariable) + "x24";
    const std::optional<QByteArray> display = PrivateXServer::start(server, screen.constData());
    if (!display) {
        std::printf("%s: Xvfb did not start; the main window is not tried under a window manager\n",
                    desktopRequired() ? "FAIL" : "SKIP");
        return desktopRequired() ? 1 : 0;
    }
    xServer = &server;
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
        missingTools += QStringLiteral("openbox is not installed; ");
    int status = 0;
    {
        QApplication application(argc, argv);
        MainWindowX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "MainWindowX11Test.moc"
