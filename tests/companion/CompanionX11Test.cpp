// The companion on a real X server: its own Xvfb with openbox as the window
// manager, Qt on xcb, probe windows from a second process of this program,
// and pointer clicks sent with xdotool.
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"
#include "Tavrel/companion/widgets/CompanionBalloon.h"
#include "Tavrel/companion/widgets/CompanionBubbleShape.h"
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/companion/widgets/X11DesktopPresence.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/PrivateXServer.h"
#include "tests/support/XReader.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>

#include <sys/uio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace {

QString missingTools;

// What this application selects on a window, over Qt's own connection.
quint32 qtEventMask(const QWidget *panel)
{
    xcb_connection_t *connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const xcb_get_window_attributes_cookie_t cookie =
        xcb_get_window_attributes(connection, xcb_window_t(panel->winId()));
    xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
    const quint32 mask = reply ? reply->your_event_mask : 0;
    std::free(reply);
    return mask;
}

// Counts the configure notices of one window that reach the application.
class ConfigureNotices : public QAbstractNativeEventFilter {
public:
    explicit ConfigureNotices(xcb_window_t window) : m_window(window) { qApp->installNativeEventFilter(this); }
    ~ConfigureNotices() override { qApp->removeNativeEventFilter(this); }
    ConfigureNotices(const ConfigureNotices &) = delete;
    ConfigureNotices &operator=(const ConfigureNotices &) = delete;

    int count() const { return m_count; }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
            reinterpret_cast<const xcb_configure_notify_event_t *>(event)->window == m_window)
            ++m_count;
        return false;
    }

private:
    xcb_window_t m_window;
    int m_count = 0;
};
// Counts the exposures of one window that reach the application between
// two marks: property changes sent on the application's own connection,
// whose notices come after every event the server sent the window before.
class ExposureNotices : public QAbstractNativeEventFilter {
public:
    explicit ExposureNotices(xcb_window_t window) : m_window(window) { qApp->installNativeEventFilter(this); }
    ~ExposureNotices() override { qApp->removeNativeEventFilter(this); }
    ExposureNotices(const ExposureNotices &) = delete;
    ExposureNotices &operator=(const ExposureNotices &) = delete;

    // The exposures between the last two marks.
    int count() const { return m_counted; }
    bool marked() const { return m_marked; }

    void mark()
    {
        xcb_connection_t *connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        if (!m_atom) {
            static const char name[] = "TAVREL_TEST_MARK";
            xcb_intern_atom_reply_t *reply =
                xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
            m_atom = reply ? reply->atom : 0;
            std::free(reply);
        }
        m_marked = false;
        ++m_mark;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, m_window, m_atom, XCB_ATOM_CARDINAL, 32, 1, &m_mark);
        xcb_flush(connection);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == XCB_EXPOSE &&
            reinterpret_cast<const xcb_expose_event_t *>(event)->window == m_window)
            ++m_count;
        if (const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == m_window &&
            change->atom == m_atom && m_atom && !m_marked) {
            m_marked = true;
            m_counted = m_count;
            m_count = 0;
        }
        return false;
    }

private:
    xcb_window_t m_window;
    xcb_atom_t m_atom = 0;
    quint32 m_mark = 0;
    bool m_marked = false;
    int m_count = 0;
    int m_counted = 0;
};
PrivateXServer *xServer = nullptr;

// How many server-side regions (XFIXES) this application's connection
// holds, asked on a connection of the test's own through X-Resource; none
// when the server cannot tell.
std::optional<int> applicationRegions()
{
    xcb_connection_t *own = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const quint32 client = xcb_get_setup(own)->resource_id_base;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    std::optional<int> regions;
    static xcb_extension_t resources{"X-Resource", 0};
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &resources);
    if (!xcb_connection_has_error(connection) && extension && extension->present) {
        struct {
            quint8 major;
            quint8 minor;
            quint16 length;
            quint32 client;
        } request{0, 2, 0, client};
        iovec parts[3];
        parts[2].iov_base = &request;
        parts[2].iov_len = sizeof request;
        const xcb_protocol_request_t protocol{1, &resources, 2, 0};
        const unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
        xcb_generic_error_t *error = nullptr;
        auto *reply = static_cast<quint32 *>(xcb_wait_for_reply(connection, sequence, &error));
        std::free(error);
        if (reply) {
            // After the 32-byte header: pairs of a resource type (an atom) and a count.
            const quint32 types = reply[2];
            regions = 0;
            for (quint32 index = 0; index < types; ++index) {
                const quint32 type = reply[8 + 2 * index];
                xcb_get_atom_name_reply_t *name =
                    xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, type), nullptr);
                if (name && QByteArray(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name))
                                    .compare("XFixesRegion", Qt::CaseInsensitive) == 0)
                    *regions += int(reply[9 + 2 * index]);
                std::free(name);
            }
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return regions;
}

// Counts the presses a widget receives.
// Every place the server gives a window's top-level (its manager's frame,
// when it has one), as the server tells a client that listens: a place held
// for less than the time between two looks is seen all the same, as when the
// manager, late on a loaded machine, carries out a whole hop's steps at once.
class ServerPlaces {
public:
    ServerPlaces(Display *display, Window window) : m_display(display), m_top(window)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        while (XQueryTree(m_display, m_top, &root, &parent, &children, &count)) {
            if (children)
                XFree(children);
            if (!parent || parent == root)
                break;
            m_top = parent;
        }
        XSelectInput(m_display, m_top, StructureNotifyMask);
        // In the terms of its notices: the corner outside its border, in the root's pixels.
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(m_display, m_top, &root, &x, &y, &width, &height, &border, &depth);
        m_start = QPoint(x, y);
        XSync(m_display, False);
    }
    ~ServerPlaces()
    {
        XSelectInput(m_display, m_top, NoEventMask);
        XSync(m_display, True);
    }
    ServerPlaces(const ServerPlaces &) = delete;
    ServerPlaces &operator=(const ServerPlaces &) = delete;

    // Whether the server has placed it anywhere but where it was at first.
    bool leftTheStart()
    {
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ConfigureNotify && event.xconfigure.window == m_top && !event.xconfigure.send_event &&
                QPoint(event.xconfigure.x, event.xconfigure.y) != m_start)
                m_left = true;
        }
        return m_left;
    }

private:
    Display *m_display;
    Window m_top;
    QPoint m_start;
    bool m_left = false;
};

class PressCounter : public QObject {
public:
    using QObject::QObject;
    int presses = 0;
    int shows = 0;
    int hides = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        else if (event->type() == QEvent::Show)
            ++shows;
        else if (event->type() == QEvent::Hide)
            ++hides;
        return false;
    }
};

// The probe: another application's window, made active. Runs in a child
// process of this program. By default frameless, of the given size at the
// top left; "maximised" and "fullscreen" show a decorated window so.
int runProbe(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QByteArray mode = argc >= 5 ? QByteArray(argv[4]) : QByteArray("frameless");
    QWidget window(nullptr, mode == "frameless" ? Qt::FramelessWindowHint : Qt::WindowFlags());
    window.setWindowTitle(QStringLiteral("Probe"));
    window.setStyleSheet(QStringLiteral("background: #2b3a55;"));
    window.setGeometry(0, 0, QByteArray(argv[2]).toInt(), QByteArray(argv[3]).toInt());
    if (mode == "maximised")
        window.showMaximized();
    else if (mode == "fullscreen")
        window.showFullScreen();
    else
        window.show();
    window.activateWindow();
    return application.exec();
}

} // namespace

class CompanionX11Test : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void panelsCarryTheirWindowManagerStates();
    void fullScreenProbe_data();
    void fullScreenProbe();
    void theFrontWindowCoveringTheScreenLaterIsSeen_data();
    void theFrontWindowCoveringTheScreenLaterIsSeen();
    void clicksPassThroughTransparentPixels();
    void workspaceSwitchHidesThenShows();
    void noticeIsItsBalloonAndTakesNoClicks();
    void walksKeepQtAndTheServerAgreeing();
    void thePetIsDrawnByTheServer();
    void keptPicturesAreTheLatestUsed();
    void shapesComeBackAsKeptRegions();
    void aCompositorComingAndGoingIsFollowed();
    void ownWindowsUnderAWalkAreNotExposed();
    void screensFollowTheWorkArea();
    void screenshots();

private:
    void make();
    bool startProbe(QProcess &probe, QSize size, const QString &mode = QStringLiteral("frameless"));
    QPoint opaquePoint() const;
    void shoot(const QString &name) const;

    XReader m_x;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    std::unique_ptr<TavrelCompanion> m_companion;
};

void CompanionX11Test::initTestCase()
{
    if (!missingTools.isEmpty())
        QSKIP(qPrintable(missingTools));
    QVERIFY(m_x.display());
    QTRY_VERIFY_WITH_TIMEOUT(m_x.managed(), 30000);
}

void CompanionX11Test::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    // Paused: the pet stays where it is put, so clicks find it.
    m_preferences->update({{"companionEnabled", true}, {"companionPaused", true}});
    m_session = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
}

void CompanionX11Test::cleanup()
{
    if (m_companion)
        m_companion->stop();
    m_companion.reset();
    m_session.reset();
}

void CompanionX11Test::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    m_companion = std::make_unique<TavrelCompanion>(options);
    m_companion->attach(nullptr);
    QVERIFY2(!m_companion->error(), qPrintable(m_companion->error().value_or(QString())));
    QVERIFY(m_companion->petPanel());
    QVERIFY(QTest::qWaitForWindowExposed(m_companion->petPanel(), 20000));
    QTRY_VERIFY_WITH_TIMEOUT(m_x.viewable(Window(m_companion->petPanel()->winId())), 20000);
}

bool CompanionX11Test::startProbe(QProcess &probe, QSize size, const QString &mode)
{
    probe.setProgram(QCoreApplication::applicationFilePath());
    probe.setArguments(
        {QStringLiteral("--probe"), QString::number(size.width()), QString::number(size.height()), mode});
    probe.start();
    if (!probe.waitForStarted(60000)) {
        qWarning("the probe did not start: %s", qPrintable(probe.errorString()));
        return false;
    }
    // A new process of this program, under the sanitizers on a loaded
    // machine, can take minutes to map its window.
    Window window = 0;
    QTest::qWaitFor(
        [&] {
            window = m_x.shownWindowOf(probe.processId());
            return window || probe.state() != QProcess::Running;
        },
        600000);
    if (!window) {
        qWarning("the probe's window is not shown (the probe %s)",
                 probe.state() == QProcess::Running ? "runs" : "ended");
        return false;
    }
    // The probe asks for the focus itself, but with the time of the last
    // event it handled, which on a loaded machine can be older than the
    // focus's last change, and the manager's own focus of a new window
    // follows rules of its own: asked as the user asks, it becomes the
    // active one.
    m_x.activate(window);
    QTest::qWaitFor([&] { return m_x.activeWindow() == window || probe.state() != QProcess::Running; }, 60000);
    if (m_x.activeWindow() == window)
        return true;
    qWarning("the probe's window is not the active one (the probe %s; the active window: %#lx)",
             probe.state() == QProcess::Running ? "runs" : "ended", m_x.activeWindow());
    return false;
}

QPoint CompanionX11Test::opaquePoint() const
{
    // The middle of the widest run of the middle row of the character.
    const QRegion region = m_companion->petView()->opaqueRegion();
    const QRect bounds = region.boundingRect();
    QRect best;
    for (const QRect &rect : region)
        if (rect.contains(rect.center().x(), bounds.center().y()) && rect.width() > best.width())
            best = rect;
    return best.isNull() ? bounds.center() : QPoint(best.center().x(), bounds.center().y());
}

void CompanionX11Test::shoot(const QString &name) const
{
    const QString folder = qEnvironmentVariable("TAVREL_COMPANION_SHOTS");
    QTest::qWait(600);
    const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
    QVERIFY(picture.save(QDir(folder).filePath(name)));
}

void CompanionX11Test::panelsCarryTheirWindowManagerStates()
{
    make();
    const Window pet = Window(m_companion->petPanel()->winId());
    QList<unsigned long> wanted{m_x.atom("_NET_WM_STATE_ABOVE"), m_x.atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                m_x.atom("_NET_WM_STATE_SKIP_PAGER")};
    // Managers without a sticky state (openbox) keep a window on every
    // workspace through its desktop number alone.
    if (m_x.property(m_x.root(), "_NET_SUPPORTED", XA_ATOM).contains(m_x.atom("_NET_WM_STATE_STICKY")))
        wanted.append(m_x.atom("_NET_WM_STATE_STICKY"));
    const auto missing = [&] {
        const QList<unsigned long> states = m_x.property(pet, "_NET_WM_STATE", XA_ATOM);
        QStringList names;
        for (unsigned long atom : wanted)
            if (!states.contains(atom))
                names << m_x.atomName(atom);
        return names.join(QLatin1Char(' '));
    };
    QTRY_COMPARE_WITH_TIMEOUT(missing(), QString(), 20000);
    // The manager handles the desktop message after the state messages.
    QTRY_COMPARE_WITH_TIMEOUT(m_x.first(pet, "_NET_WM_DESKTOP", XA_CARDINAL), 0xFFFFFFFFul, 20000);
    // A utility window, out of the window switcher as of the taskbar.
    const QList<unsigned long> types = m_x.property(pet, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    QVERIFY(!types.isEmpty());
    QCOMPARE(m_x.atomName(types.first()), QStringLiteral("_NET_WM_WINDOW_TYPE_UTILITY"));
    // The pet never takes the focus.
    QVERIFY(m_x.activeWindow() != pet);
}

void CompanionX11Test::fullScreenProbe_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("mode");
    // The manager's state the probe waits for before the check.
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("hides");
    const QString frameless = QStringLiteral("frameless");
    QTest::newRow("the screen's size") << QSize(1400, 900) << frameless << QByteArray() << true;
    QTest::newRow("4 pixels narrower") << QSize(1396, 900) << frameless << QByteArray() << false;
    // Its frame fills the rest of the screen: it does not cover it.
    QTest::newRow("maximised and decorated")
        << QSize(600, 400) << QStringLiteral("maximised") << QByteArray("_NET_WM_STATE_MAXIMIZED_VERT") << false;
    QTest::newRow("full screen") << QSize(600, 400) << QStringLiteral("fullscreen")
                                 << QByteArray("_NET_WM_STATE_FULLSCREEN") << true;
}

void CompanionX11Test::fullScreenProbe()
{
    QFETCH(QSize, size);
    QFETCH(QString, mode);
    QFETCH(QByteArray, state);
    QFETCH(bool, hides);
    make();
    QProcess probe;
    QVERIFY(startProbe(probe, size, mode));
    if (!state.isEmpty()) {
        const Atom wanted = m_x.atom(state.constData());
        QTRY_VERIFY_WITH_TIMEOUT(m_x.property(m_x.activeWindow(), "_NET_WM_STATE", XA_ATOM).contains(wanted), 20000);
        if (mode == QStringLiteral("maximised"))
            QTRY_COMPARE_WITH_TIMEOUT(m_x.property(m_x.activeWindow(), "_NET_FRAME_EXTENTS", XA_CARDINAL).size(), 4,
                                      20000);
    }
    if (hides) {
        QTRY_VERIFY_WITH_TIMEOUT(!m_companion->petPanel()->isVisible(), 20000);
        QVERIFY(m_companion->fullscreen());
        QVERIFY(m_companion->visible());
        probe.kill();
        probe.waitForFinished(20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_companion->petPanel()->isVisible(), 20000);
        QVERIFY(!m_companion->fullscreen());
    } else {
        m_companion->checkPresence();
        QVERIFY(!m_companion->fullscreen());
        QVERIFY(m_companion->petPanel()->isVisible());
        probe.kill();
        probe.waitForFinished(20000);
    }
}

// The front window coming to cover the screen and leaving it, long after it
// became the front one: the pet leaves and comes back.
void CompanionX11Test::theFrontWindowCoveringTheScreenLaterIsSeen_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("resized");
    // Asked of the manager, as a pager or the window's own key does.
    QTest::newRow("full screen") << QStringLiteral("decorated") << false;
    // The window itself takes the screen's size.
    QTest::newRow("the screen's size") << QStringLiteral("frameless") << true;
}

void CompanionX11Test::theFrontWindowCoveringTheScreenLaterIsSeen()
{
    QFETCH(QString, mode);
    QFETCH(bool, resized);
    make();
    QProcess probe;
    QVERIFY(startProbe(probe, QSize(600, 400), mode));
    const Window front = m_x.activeWindow();
    m_companion->checkPresence();
    QVERIFY(m_companion->petPanel()->isVisible());
    // Nothing asks again on its own: what follows is seen through the
    // server's notices alone.
    QCOMPARE(m_companion->nextPresenceCheck(), TavrelCompanion::distantFuture);
    const Atom fullScreen = m_x.atom("_NET_WM_STATE_FULLSCREEN");
    const auto cover = [&](bool covers) {
        if (resized) {
            XMoveResizeWindow(m_x.display(), front, 0, 0, covers ? 1400 : 600, covers ? 900 : 400);
        } else {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = front;
            event.xclient.message_type = m_x.atom("_NET_WM_STATE");
            event.xclient.format = 32;
            event.xclient.data.l[0] = covers ? 1 : 0;
            event.xclient.data.l[1] = long(fullScreen);
            event.xclient.data.l[3] = 2;
            XSendEvent(m_x.display(), m_x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        }
        XFlush(m_x.display());
    };
    const auto size = [&] {
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_x.display(), front, &attributes);
        return QSize(attributes.width, attributes.height);
    };
    // Asked again until done: a manager still busy with the new window may
    // let a request go (asking twice changes nothing).
    QTRY_VERIFY_WITH_TIMEOUT((cover(true), size() == QSize(1400, 900)), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_companion->petPanel()->isVisible(), 20000);
    QVERIFY(m_companion->fullscreen());
    QTRY_VERIFY_WITH_TIMEOUT((cover(false), size() != QSize(1400, 900)), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_companion->petPanel()->isVisible(), 20000);
    QVERIFY(!m_companion->fullscreen());
    probe.kill();
    probe.waitForFinished(20000);
}

void CompanionX11Test::clicksPassThroughTransparentPixels()
{
    make();
    CompanionPetPanel *panel = m_companion->petPanel();
    const Window pet = Window(panel->winId());
    QWidget beneath;
    beneath.setWindowTitle(QStringLiteral("Beneath"));
    beneath.setGeometry(panel->geometry().adjusted(-80, -80, 80, 80));
    PressCounter beneathPresses, petPresses;
    beneath.installEventFilter(&beneathPresses);
    m_companion->petView()->installEventFilter(&petPresses);
    beneath.show();
    QVERIFY(QTest::qWaitForWindowExposed(&beneath, 20000));
    panel->raise();
    // The input shape is the character, not the whole square.
    QTRY_VERIFY_WITH_TIMEOUT(
        !m_x.inputShape(pet).isEmpty() && m_x.inputShape(pet) != QRegion(QRect(QPoint(), panel->size())), 20000);
    const QPoint corner(2, 2);
    QVERIFY(!m_x.inputShape(pet).contains(corner));
    const QPoint body = opaquePoint();
    QVERIFY(m_x.inputShape(pet).contains(body));

    const QPoint cornerOnScreen = panel->mapToGlobal(corner);
    QVERIFY(beneath.frameGeometry().contains(cornerOnScreen));
    const auto click = [](QPoint at) {
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                  QStringLiteral("click"), QStringLiteral("1")});
    };
    QCOMPARE(click(cornerOnScreen), 0);
    QTRY_COMPARE_WITH_TIMEOUT(beneathPresses.presses, 1, 20000);
    QCOMPARE(petPresses.presses, 0);

    QCOMPARE(click(panel->mapToGlobal(body)), 0);
    QTRY_COMPARE_WITH_TIMEOUT(petPresses.presses, 1, 20000);
    QCOMPARE(beneathPresses.presses, 1);
    m_companion->petView()->removeEventFilter(&petPresses);
}

void CompanionX11Test::workspaceSwitchHidesThenShows()
{
    make();
    CompanionPetPanel *panel = m_companion->petPanel();
    PressCounter events;
    panel->installEventFilter(&events);
    const unsigned long before = m_x.currentDesktop();
    const unsigned long other = before == 0 ? 1 : 0;
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QString::number(other)}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_x.currentDesktop(), other, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(events.hides >= 1, 20000);
    // Seen again on the new workspace, where a sticky window stays.
    QTRY_VERIFY_WITH_TIMEOUT(events.shows >= 1 && panel->isVisible(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(m_x.viewable(Window(panel->winId())), 20000);
    QVERIFY(!m_companion->spaceSuspended());
    panel->removeEventFilter(&events);
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QString::number(before)});
    QTRY_COMPARE_WITH_TIMEOUT(m_x.currentDesktop(), before, 20000);
}

void CompanionX11Test::noticeIsItsBalloonAndTakesNoClicks()
{
    make();
    m_companion->showNotice(QStringLiteral("Bonjour !"));
    auto *notice = qobject_cast<CompanionBalloon *>(m_companion->noticePanel());
    QVERIFY(notice);
    const Window window = Window(notice->winId());
    QTRY_VERIFY_WITH_TIMEOUT(m_x.viewable(window), 20000);
    // No compositor runs: the window is cut to the card and its tail.
    const QRegion shape = m_x.inputShape(window, ShapeBounding);
    const QRectF card = notice->card();
    QVERIFY(shape.contains(card.center().toPoint()));
    QVERIFY(!shape.contains(QPoint(1, 1)));
    QVERIFY(!shape.contains(card.topLeft().toPoint() + QPoint(2, 2)));
    QVERIFY(shape.contains(
        (card.topLeft() + CompanionBubbleShape::tailCentre(notice->edge(), notice->anchor(), card.size())).toPoint()));
    QVERIFY(m_x.inputShape(window).isEmpty());
}

// Pictures for people, taken only when TAVREL_COMPANION_SHOTS names a folder.
void CompanionX11Test::walksKeepQtAndTheServerAgreeing()
{
    // Only the walks below: no routine of its own.
    m_preferences->update(
        {{"companionX", 400}, {"companionY", 300}, {"companionPaused", false}, {"companionAutomatic", false}});
    make();
    CompanionPetPanel *panel = m_companion->petPanel();
    const Window pet = Window(panel->winId());
    const auto server = [&] {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(m_x.display(), pet, m_x.root(), 0, 0, &x, &y, &child);
        return QPoint(x, y);
    };
    const QPoint start = panel->geometry().topLeft();
    QTRY_COMPARE_WITH_TIMEOUT(server(), start, 20000);
    const quint32 listening = qtEventMask(panel);
    QVERIFY(listening & XCB_EVENT_MASK_STRUCTURE_NOTIFY);

    // A walk cut short by a drag: Qt has the pet where the server shows it.
    m_companion->perform(CompanionIntent::walk, 0.0);
    QVERIFY(m_companion->motion());
    {
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(server().x() - start.x()) > 10, 30000);
        const int moved = server().x();
        // The manager's notices of the steps do not wake the application. Counted
        // once the walk is under way: on a loaded machine the notice of the move
        // that starts it can still be in flight when the walk takes the mask.
        ConfigureNotices notices{xcb_window_t(pet)};
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(server().x() - moved) > 10, 30000);
        QCOMPARE(notices.count(), 0);
        QCOMPARE(qtEventMask(panel), listening & ~quint32(XCB_EVENT_MASK_STRUCTURE_NOTIFY));
    }
    // Mid-walk the controller knows where the window is.
    const auto controllerPlace = [&] {
        return CompanionGeometry::toDesktop(m_companion->panelFrame(), m_companion->desktopHeight())
            .topLeft()
            .toPoint();
    };
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(controllerPlace().x() - server().x()) <= 2, 20000);
    m_companion->beginDrag();
    QVERIFY(!m_companion->motion());
    const QPoint settled = panel->geometry().topLeft();
    QVERIFY(settled != start);
    QTRY_VERIFY_WITH_TIMEOUT(server() == settled && panel->geometry().topLeft() == settled, 20000);
    QCOMPARE(qtEventMask(panel), listening);
    m_companion->endDrag();

    // A walk to its end: Qt, the server and the saved place agree.
    m_companion->perform(CompanionIntent::walk, 0.0);
    QVERIFY(m_companion->motion());
    QTRY_VERIFY_WITH_TIMEOUT(!m_companion->motion(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(server() == panel->geometry().topLeft(), 20000);
    QCOMPARE(qtEventMask(panel), listening);
    QVERIFY(panel->geometry().topLeft() != settled);
    const QPointF saved(m_preferences->number(QStringLiteral("companionX")).value_or(-1),
                        m_preferences->number(QStringLiteral("companionY")).value_or(-1));
    QCOMPARE(saved, m_companion->panelFrame().topLeft());

    // A hop lands where it began: the window comes back down with Qt's place.
    const QPoint before = panel->geometry().topLeft();
    ServerPlaces hopped(m_x.display(), pet);
    // A hop is timed: a starved loop that gets no turn while it lasts lands
    // it where it began without a step between. Only a hop whose middle the
    // loop lived through must have moved the window.
    QElapsedTimer hopClock;
    bool turnMidHop = false;
    QTimer turns;
    turns.setInterval(20);
    connect(&turns, &QTimer::timeout, this, [&] {
        const qint64 at = hopClock.elapsed();
        turnMidHop = turnMidHop || (at > 300 && at < 1300);
    });
    hopClock.start();
    turns.start();
    m_companion->perform(CompanionIntent::hop, 0.0);
    QVERIFY(m_companion->motion());
    QTRY_VERIFY_WITH_TIMEOUT(!m_companion->motion(), 60000);
    turns.stop();
    if (turnMidHop)
        QTRY_VERIFY_WITH_TIMEOUT(hopped.leftTheStart(), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(server() == before && panel->geometry().topLeft() == before,
                              qPrintable(QStringLiteral("server %1,%2 Qt %3,%4 before %5,%6")
                                             .arg(server().x())
                                             .arg(server().y())
                                             .arg(panel->geometry().x())
                                             .arg(panel->geometry().y())
                                             .arg(before.x())
                                             .arg(before.y())),
                              20000);
    QCOMPARE(qtEventMask(panel), listening);

    // Hidden mid-walk: Qt hears of its window again first, so it knows the
    // window unmapped and shows it anew.
    m_companion->perform(CompanionIntent::walk, 0.0);
    QVERIFY(m_companion->motion());
    const QPoint walking = server();
    QTRY_VERIFY_WITH_TIMEOUT(server() != walking, 20000);
    m_companion->hide();
    QCOMPARE(qtEventMask(panel), listening);
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.viewable(pet), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->windowHandle()->isExposed(), 20000);
    m_companion->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel, 20000));
    QTRY_VERIFY_WITH_TIMEOUT(m_x.viewable(pet), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(server() == panel->geometry().topLeft(), 20000);
}

void CompanionX11Test::thePetIsDrawnByTheServer()
{
    make();
    CompanionPetView *view = m_companion->petView();
    QWidget *panel = m_companion->petPanel();
    const Window pet = Window(panel->winId());
    CompanionSpriteAtlas atlas(CompanionSpriteAtlas::resourceFolder());
    const CompanionSpriteAtlas::Frame first = *atlas.frame(QStringLiteral("idleCardinal"), 0);
    const CompanionSpriteAtlas::Frame second = *atlas.frame(QStringLiteral("directions"), 3);
    // What Qt's own painting of the frame gives, in a panel of the test's.
    CompanionPetPanel still;
    auto *reference = new CompanionPetView(&still);
    reference->setGeometry(0, 0, view->width(), view->height());
    still.resize(view->size());
    const auto expected = [&](const CompanionSpriteAtlas::Frame &frame) {
        reference->show(frame, false);
        return reference->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    // The character's pixels on the server are Qt's, once a fade is over.
    const auto sameOnServer = [&](const CompanionSpriteAtlas::Frame &frame) {
        const QImage wanted = expected(frame);
        QTRY_VERIFY_WITH_TIMEOUT(!view->fading(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_x.differences(pet, wanted, view->opaqueRegion()), QString(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_x.screenDifferences(pet, wanted, view->opaqueRegion()), QString(), 20000);
    };
    view->show(first, false);
    sameOnServer(first);
    // Fades there and back, then again: the second time its blends are
    // pictures the server already has.
    for (int round = 0; round < 2; ++round) {
        view->show(second, true);
        sameOnServer(second);
        view->show(first, true);
        sameOnServer(first);
    }
    // Covered by a window above everything, then uncovered: the server
    // repaints the pet by itself.
    QWidget cover(nullptr, Qt::ToolTip);
    cover.setStyleSheet(QStringLiteral("background: #2b3a55;"));
    cover.setGeometry(QRect(panel->geometry().topLeft(), panel->size()));
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover, 20000));
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.screenDifferences(pet, expected(first), view->opaqueRegion()).isEmpty(), 20000);
    cover.hide();
    sameOnServer(first);
    // Hidden and shown again, showing the frame it left with.
    panel->hide();
    QTRY_VERIFY_WITH_TIMEOUT(!m_x.viewable(pet), 20000);
    panel->show();
    QTRY_VERIFY_WITH_TIMEOUT(m_x.viewable(pet), 20000);
    QVERIFY(QTest::qWaitForWindowExposed(panel, 20000));
    sameOnServer(first);
    // A new size: the whole picture again, at the new size.
    m_companion->setSize(120);
    QTRY_COMPARE_WITH_TIMEOUT(view->size(), QSize(120, 120), 20000);
    reference->setGeometry(0, 0, 120, 120);
    still.resize(120, 120);
    sameOnServer(*view->sprite());
}

// A resting pet's frames come back after a walk went through many others:
// the server keeps the pictures used last, so they are copies, not uploads.
void CompanionX11Test::keptPicturesAreTheLatestUsed()
{
    X11DesktopPresence desktop(QDBusConnection(QStringLiteral("none")));
    CompanionPetPanel panel;
    panel.setGeometry(200, 200, 24, 24);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel, 20000));
    QVERIFY(desktop.showsPictures(&panel));
    // As the pet's view does once the server draws its pictures: a repaint
    // by Qt would put the panel's empty backing store over them.
    panel.setUpdatesEnabled(false);
    const Window window = Window(panel.winId());
    const QSize size = panel.size();
    // Opaque and distinct: what the window shows tells which one it is.
    const auto picture = [&](quint64 key) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(qRgb(int(key * 37 % 256), int(key * 11 % 256), int(key / 256 * 53 % 256)));
        return image;
    };
    const QRegion whole(QRect(QPoint(), size));
    // Far more distinct pictures than any server should keep for a panel,
    // the first one used again between them all.
    constexpr quint64 distinct = 300;
    desktop.showPicture(&panel, picture(1), QPoint(), 1);
    for (quint64 key = 2; key <= distinct; ++key) {
        desktop.showPicture(&panel, picture(key), QPoint(), key);
        QVERIFY2(desktop.showKnownPicture(&panel, 1, QPoint()), qPrintable(QStringLiteral("after %1").arg(key)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_x.differences(window, picture(1), whole), QString(), 20000);
    // The latest are kept; the oldest not used since are not.
    for (const quint64 key : {distinct, distinct - 1, distinct - 2}) {
        QVERIFY2(desktop.showKnownPicture(&panel, key, QPoint()), qPrintable(QString::number(key)));
        QTRY_COMPARE_WITH_TIMEOUT(m_x.differences(window, picture(key), whole), QString(), 20000);
    }
    QVERIFY(!desktop.showKnownPicture(&panel, 2, QPoint()));
}

// The pet's shapes come round with its frames: each is one region kept on
// the server, which a change of frame names, and the window takes it whole.
void CompanionX11Test::shapesComeBackAsKeptRegions()
{
    make();
    CompanionPetView *view = m_companion->petView();
    const Window pet = Window(m_companion->petPanel()->winId());
    CompanionSpriteAtlas atlas(CompanionSpriteAtlas::resourceFolder());
    const QList<CompanionSpriteAtlas::Frame> frames{*atlas.frame(QStringLiteral("idleCardinal"), 0),
                                                    *atlas.frame(QStringLiteral("directions"), 3),
                                                    *atlas.frame(QStringLiteral("directions"), 5)};
    const auto showAll = [&] {
        for (const CompanionSpriteAtlas::Frame &frame : frames) {
            view->show(frame, false);
            m_companion->updateMousePassthrough();
            const QRegion shape = view->opaqueRegion();
            QTRY_COMPARE_WITH_TIMEOUT(m_x.inputShape(pet), shape, 20000);
            // No compositor runs: the window is cut to the character too.
            QTRY_COMPARE_WITH_TIMEOUT(m_x.inputShape(pet, ShapeBounding), shape, 20000);
        }
    };
    showAll();
    const std::optional<int> kept = applicationRegions();
    if (!kept)
        QSKIP("this X server does not tell a client's resources");
    QVERIFY2(*kept >= frames.size(), qPrintable(QString::number(*kept)));
    // Shown again, the frames make no region of their own.
    showAll();
    showAll();
    QCOMPARE(applicationRegions(), kept);
}

// A compositing manager draws translucency: while one runs the window is
// no longer cut to the character, and once it goes the cut comes back.
void CompanionX11Test::aCompositorComingAndGoingIsFollowed()
{
    make();
    CompanionPetView *view = m_companion->petView();
    const Window pet = Window(m_companion->petPanel()->winId());
    CompanionSpriteAtlas atlas(CompanionSpriteAtlas::resourceFolder());
    const QList<CompanionSpriteAtlas::Frame> frames{*atlas.frame(QStringLiteral("directions"), 3),
                                                    *atlas.frame(QStringLiteral("directions"), 5)};
    int turn = 0;
    // The next frame, once its input shape is on the server: whether the
    // window was cut to it too.
    const auto nextFrameCuts = [&] {
        view->show(frames.at(++turn % frames.size()), false);
        m_companion->updateMousePassthrough();
        const QRegion shape = view->opaqueRegion();
        if (!QTest::qWaitFor([&] { return m_x.inputShape(pet) == shape; }, 20000))
            return std::optional<bool>();
        return std::optional<bool>(m_x.inputShape(pet, ShapeBounding) == shape);
    };
    QCOMPARE(nextFrameCuts(), std::optional<bool>(true));
    const pid_t compositor = xServer->launch(QStringLiteral("xcompmgr"));
    if (compositor == 0)
        QSKIP("xcompmgr is not installed");
    QTRY_VERIFY_WITH_TIMEOUT(XGetSelectionOwner(m_x.display(), m_x.atom("_NET_WM_CM_S0")) != None, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(nextFrameCuts(), std::optional<bool>(false), 20000);
    xServer->end(compositor);
    QTRY_VERIFY_WITH_TIMEOUT(XGetSelectionOwner(m_x.display(), m_x.atom("_NET_WM_CM_S0")) == None, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(nextFrameCuts(), std::optional<bool>(true), 20000);
}

// Where the server can keep windows' pixels, a pet walking over one of the
// application's own windows uncovers nothing the window must send again.
void CompanionX11Test::ownWindowsUnderAWalkAreNotExposed()
{
    xcb_connection_t *connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    if (xcb_setup_roots_iterator(xcb_get_setup(connection)).data->backing_stores == XCB_BACKING_STORE_NOT_USEFUL)
        QSKIP("this X server keeps no window's pixels");
    make();
    QWidget beneath;
    beneath.setWindowTitle(QStringLiteral("Sous le compagnon"));
    beneath.setStyleSheet(QStringLiteral("background: #f4efe6;"));
    beneath.setGeometry(300, 200, 500, 300);
    beneath.show();
    QVERIFY(QTest::qWaitForWindowExposed(&beneath, 20000));
    const Window window = Window(beneath.winId());
    QWidget *panel = m_companion->petPanel();
    DesktopPresence *desktop = m_companion->desktop();
    const auto server = [&] {
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(m_x.display(), Window(panel->winId()), m_x.root(), 0, 0, &x, &y, &child);
        return QPoint(x, y);
    };
    ExposureNotices exposures{xcb_window_t(window)};
    // What the window's showing brought is in before the walk.
    exposures.mark();
    QTRY_VERIFY_WITH_TIMEOUT(exposures.marked(), 20000);
    const QRect over(beneath.mapToGlobal(QPoint()), beneath.size());
    QPoint at(over.left() - panel->width() / 2, over.center().y() - panel->height() / 2);
    for (; at.x() < over.right(); at.rx() += 16)
        desktop->stepPanel(panel, at);
    at.rx() -= 16;
    QTRY_COMPARE_WITH_TIMEOUT(server(), at, 20000);
    const QPoint away(1100, 650);
    desktop->settlePanel(panel, away);
    QTRY_COMPARE_WITH_TIMEOUT(server(), away, 20000);
    exposures.mark();
    QTRY_VERIFY_WITH_TIMEOUT(exposures.marked(), 20000);
    QCOMPARE(exposures.count(), 0);
    // The server gave back the window's own pixels.
    const QImage own = beneath.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QTRY_COMPARE_WITH_TIMEOUT(m_x.screenDifferences(window, own, QRegion(own.rect())), QString(), 20000);
}

// A dock taking a strip of the screen, then going: the companion's screens
// (read once and kept) lose the strip and get it back as Qt's do.
void CompanionX11Test::screensFollowTheWorkArea()
{
    X11DesktopPresence desktop(QDBusConnection(QStringLiteral("none")));
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect whole = screen->availableGeometry();
    QCOMPARE(desktop.screens().first().visibleFrame, whole);
    // The dock is another client's window, on a connection of its own.
    xcb_connection_t *dock = xcb_connect(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(dock));
    const auto atom = [&](const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(dock, xcb_intern_atom(dock, 0, quint16(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : 0;
        std::free(reply);
        return found;
    };
    const xcb_screen_t *root = xcb_setup_roots_iterator(xcb_get_setup(dock)).data;
    const xcb_window_t window = xcb_generate_id(dock);
    const quint16 width = quint16(screen->geometry().width());
    xcb_create_window(dock, XCB_COPY_FROM_PARENT, window, root->root, 0, 0, width, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, 0, nullptr);
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(dock, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const quint32 strut[] = {0, 0, 40, 0, 0, 0, 0, 0, 0, quint32(width - 1), 0, 0};
    xcb_change_property(dock, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12,
                        strut);
    xcb_map_window(dock, window);
    xcb_flush(dock);
    QTRY_VERIFY_WITH_TIMEOUT(screen->availableGeometry() != whole, 20000);
    QCOMPARE(screen->availableGeometry().top(), whole.top() + 40);
    QCOMPARE(desktop.screens().first().visibleFrame, screen->availableGeometry());
    xcb_destroy_window(dock, window);
    xcb_flush(dock);
    QTRY_COMPARE_WITH_TIMEOUT(screen->availableGeometry(), whole, 20000);
    QCOMPARE(desktop.screens().first().visibleFrame, whole);
    xcb_disconnect(dock);
}

void CompanionX11Test::screenshots()
{
    if (qEnvironmentVariableIsEmpty("TAVREL_COMPANION_SHOTS"))
        QSKIP("set TAVREL_COMPANION_SHOTS to a folder to take the screenshots");
    m_x.paintDesktop(0x3f7f6f);
    QLabel beneath(QStringLiteral("Une fenêtre sous le compagnon"));
    beneath.setAlignment(Qt::AlignCenter);
    beneath.setStyleSheet(QStringLiteral("background: #f4efe6; color: #333; font-size: 18px;"));
    beneath.setGeometry(820, 420, 520, 360);
    beneath.show();
    QVERIFY(QTest::qWaitForWindowExposed(&beneath, 20000));
    const auto series = [&](const QString &suffix) {
        m_preferences->update({{"companionX", 1000}, {"companionY", 200}, {"companionPaused", false}});
        make();
        shoot(QStringLiteral("companion-x11-rest%1.png").arg(suffix));
        m_companion->showNotice(QStringLiteral("Bonjour ! Une petite pause thé ?"));
        shoot(QStringLiteral("companion-x11-notice%1.png").arg(suffix));
        delete m_companion->noticePanel();
        // The pet's secondary click: its menu over the desktop.
        CompanionPetView *view = m_companion->petView();
        const QPoint point = opaquePoint();
        QContextMenuEvent click(QContextMenuEvent::Mouse, point, view->mapToGlobal(point));
        QCoreApplication::sendEvent(view, &click);
        shoot(QStringLiteral("companion-x11-menu%1.png").arg(suffix));
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->isVisible())
                menu->close();
        m_companion->perform(CompanionIntent::walk, 0.0);
        QTest::qWait(400);
        shoot(QStringLiteral("companion-x11-walk%1.png").arg(suffix));
        m_companion->endDrag();
        m_preferences->update({{"companionX", 1400 - 148 - 30}});
        m_companion->stop();
        m_companion.reset();
        make();
        m_companion->perform(CompanionIntent::climb, 0.0);
        QTest::qWait(900);
        shoot(QStringLiteral("companion-x11-climb%1.png").arg(suffix));
        m_companion->stop();
        m_companion.reset();
    };
    series(QString());
    // Another application, active, beneath the pet and its greeting.
    {
        QProcess other;
        QVERIFY(startProbe(other, QSize(600, 400), QStringLiteral("framed")));
        m_preferences->update({{"companionX", 200}, {"companionY", 900 - 150 - 148}});
        make();
        m_companion->showNotice(QStringLiteral("Bonjour !"));
        QCOMPARE(m_x.activePid(), other.processId());
        shoot(QStringLiteral("companion-x11-above-another-application.png"));
        m_companion->stop();
        m_companion.reset();
        other.kill();
        other.waitForFinished(20000);
    }
    // A compositor: translucency drawn by it, no bounding shape needed.
    const pid_t compositor = xServer->launch(QStringLiteral("xcompmgr"));
    if (compositor == 0)
        QSKIP("xcompmgr is not installed");
    QTRY_VERIFY_WITH_TIMEOUT(XGetSelectionOwner(m_x.display(), m_x.atom("_NET_WM_CM_S0")) != None, 20000);
    series(QStringLiteral("-composited"));
    make();
    QProcess probe;
    QVERIFY(startProbe(probe, QSize(1400, 900)));
    QTRY_VERIFY_WITH_TIMEOUT(!m_companion->petPanel()->isVisible(), 20000);
    shoot(QStringLiteral("companion-x11-fullscreen.png"));
    probe.kill();
    probe.waitForFinished(20000);
    xServer->end(compositor);
}

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(argc, argv);
    PrivateXServer server;
    const std::optional<QByteArray> display = PrivateXServer::start(server, "1400x900x24");
    if (!display) {
        std::printf("SKIP: Xvfb is not installed; the companion's X11 layer is not exercised\n");
        return 0;
    }
    xServer = &server;
    qputenv("DISPLAY", *display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    for (const char *tool : {"openbox", "xdotool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            missingTools += QStringLiteral("%1 is not installed; ").arg(QLatin1String(tool));
    if (missingTools.isEmpty())
        server.launch(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    int status = 0;
    {
        QApplication application(argc, argv);
        CompanionX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "CompanionX11Test.moc"
