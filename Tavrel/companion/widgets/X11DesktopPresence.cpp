/*
 * Ties the companion's panels to the X11 desktop. With an X connection, the constructor builds the
 * parts in X and installs the event filter; without one, m_x stays null and the methods that need
 * X return a neutral answer, do nothing or fall back to Qt. Calls on panels pass to the part
 * concerned, while X events come back through nativeEventFilter(), which drops outdated answers,
 * informs the parts and emits the signals. Screens are cached apart from this, in m_screens, until
 * a Qt signal resets them.
 */
#include "Tavrel/companion/widgets/X11DesktopPresence.h"

#include "Tavrel/companion/PowerProfile.h"
#include "Tavrel/companion/widgets/X11BackingStore.h"
#include "Tavrel/companion/widgets/X11Display.h"
#include "Tavrel/companion/widgets/X11EventMasks.h"
#include "Tavrel/companion/widgets/X11FullScreenCheck.h"
#include "Tavrel/companion/widgets/X11PictureUpload.h"
#include "Tavrel/companion/widgets/X11Shape.h"
#include "Tavrel/companion/widgets/X11WalkSteps.h"
#include "Tavrel/companion/widgets/X11WindowStates.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

// After Qt's headers: Xlib's macros clash with their names.
#include "Tavrel/companion/widgets/X11ErrorTrap.h"

#include <X11/Xatom.h>

// The parts hold on to the display: it is declared first and goes last.
struct X11DesktopPresence::X {
    // The parts get the display member, not the argument, which is a local of the constructor
    // below. masks precedes steps and pictures, which share it, so both work from the same record
    // of what a window selects.
    explicit X(const X11Display &connected)
        : display(connected), states(display), shape(display), masks(display), steps(display, masks),
          pictures(display, masks), fullScreen(display), backingStore(display)
    {}

    X11Display display;
    X11WindowStates states;
    X11Shape shape;
    X11EventMasks masks;
    X11WalkSteps steps;
    X11PictureUpload pictures;
    X11FullScreenCheck fullScreen;
    X11BackingStore backingStore;
    // The last value read from the root; empty while no manager has set one.
    QList<unsigned long> currentDesktop;
};

X11DesktopPresence::X11DesktopPresence(QDBusConnection system, QObject *parent) : DesktopPresence(parent)
{
    // The interface is null on a platform other than xcb, which leaves m_x null.
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        x11 && x11->display()) {
        X11Display connected;
        connected.display = x11->display();
        connected.connection = x11->connection();
        connected.screen = DefaultScreen(connected.display);
        connected.root = RootWindow(connected.display, connected.screen);
        m_x = std::make_unique<X>(connected);
        const X11Display &x = m_x->display;
        // Add our interest in root properties to Qt's own mask (one client).
        XWindowAttributes attributes{};
        XGetWindowAttributes(x.display, x.root, &attributes);
        // XSelectInput() replaces this client's whole mask on the root, so PropertyChangeMask
        // alone would cut off the events Qt selects there.
        XSelectInput(x.display, x.root, attributes.your_event_mask | PropertyChangeMask);
        m_x->currentDesktop = x.cardinals(x.root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        m_x->backingStore.keepAll();
        XFlush(x.display);
        // Last, since the filter uses m_x without checking it.
        qGuiApp->installNativeEventFilter(this);
    }
    if (qGuiApp) {
        // The kept screens go before anyone hears of the change.
        connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen *screen) {
            followScreen(screen);
            screensMoved();
        });
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, &X11DesktopPresence::screensMoved);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &X11DesktopPresence::screensMoved);
        connect(qGuiApp, &QGuiApplication::screenAdded, this, &DesktopPresence::screensChanged);
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, &DesktopPresence::screensChanged);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &DesktopPresence::screensChanged);
        for (QScreen *screen : QGuiApplication::screens())
            followScreen(screen);
    }
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &DesktopPresence::motionSettingsChanged);
    m_power = new PowerProfile(std::move(system), this);
    connect(m_power, &PowerProfile::savingChanged, this, &DesktopPresence::motionSettingsChanged);
}

X11DesktopPresence::~X11DesktopPresence()
{
    // Without m_x no filter was installed and no part exists to undo.
    if (!m_x || !qGuiApp)
        return;
    // The body runs before m_x is destroyed, so the parts can still send requests through their
    // display.
    m_x->pictures.dropAll();
    m_x->shape.dropAll();
    m_x->backingStore.releaseAll();
    qGuiApp->removeNativeEventFilter(this);
}

QString X11DesktopPresence::unavailableReason() const
{
    if (m_x)
        return {};
    return L("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau.");
}

void X11DesktopPresence::screensMoved()
{
    m_screens.reset();
    // A window that covered a screen may not cover the new one.
    if (m_x)
        forgetFront(m_x->fullScreen.forgetFront());
}

void X11DesktopPresence::forgetFront(bool answered)
{
    // Said once per answer given: the notices of a window being dragged
    // about do not each call for a check.
    if (answered)
        Q_EMIT presenceChanged();
}

void X11DesktopPresence::followScreen(QScreen *screen)
{
    connect(screen, &QScreen::geometryChanged, this, &X11DesktopPresence::screensMoved);
    connect(screen, &QScreen::availableGeometryChanged, this, &X11DesktopPresence::screensMoved);
}

QList<DesktopPresence::Screen> X11DesktopPresence::screens() const
{
    if (m_screens)
        return *m_screens;
    QList<Screen> &list = m_screens.emplace();
    QList<QScreen *> all = QGuiApplication::screens();
    // The primary screen goes first: with A, B, C and B primary, the list becomes B, A, C.
    if (QScreen *primary = QGuiApplication::primaryScreen()) {
        all.removeAll(primary);
        all.prepend(primary);
    }
    for (QScreen *screen : std::as_const(all)) {
        // Trimmed, because with both parts empty only the space would be left, and the fallback to
        // name() would not be taken.
        QString name = (screen->manufacturer() + QLatin1Char(' ') + screen->model()).trimmed();
        if (name.isEmpty())
            name = screen->name();
        list.append({name, screen->geometry(), screen->availableGeometry()});
    }
    return list;
}

DesktopPresence::ActiveWindow X11DesktopPresence::activeWindow() const
{
    if (!m_x)
        return {};
    const X11Display &x = m_x->display;
    X11ErrorTrap trap(x.display);
    const QList<unsigned long> active = x.cardinals(x.root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // Managers write 0 when no window is active.
    if (active.isEmpty() || active.first() == 0)
        return {};
    // The window may vanish between the two reads: this one then fails under the trap, the list
    // stays empty and the process is given as 0.
    const QList<unsigned long> pid = x.cardinals(Window(active.first()), "_NET_WM_PID", XA_CARDINAL);
    return {quint64(active.first()), pid.isEmpty() ? 0 : qint64(pid.first())};
}

void X11DesktopPresence::activateWindow(quint64 window)
{
    if (!m_x || window == 0)
        return;
    const X11Display &x = m_x->display;
    // Source 2: a pager-like request, which managers honour without
    // focus-stealing checks; the user asked for it by closing the balloon.
    X11ErrorTrap trap(x.display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root with the substructure masks, because that is where a window manager
    // listens; the window to activate is named inside the event.
    XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(x.display);
}

bool X11DesktopPresence::frontApplicationCoversScreen() const
{
    return m_x && m_x->fullScreen.frontApplicationCoversScreen();
}

void X11DesktopPresence::preparePanel(QWidget *panel, bool takesFocus)
{
    // A panel already made click-through stays so: changing its flags later
    // would recreate the window and lose what is set on it here.
    // Not a Qt::Tool: Qt makes that transient for the application, and KWin
    // hides such utility windows whenever another application is active.
    // The window states mark the panel a utility window of its own.
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            (panel->windowFlags() & Qt::WindowTransparentForInput);
    if (!takesFocus)
        flags |= Qt::WindowDoesNotAcceptFocus;
    // Qt hides a visible widget whose window flags are changed this way, so a panel is to be
    // prepared before it is shown.
    panel->setWindowFlags(flags);
    // A Qt::Window counts as one of the application's windows: the last of
    // them closed would end it, as a panel must not.
    panel->setAttribute(Qt::WA_QuitOnClose, false);
    if (!takesFocus)
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
    if (m_x)
        m_x->states.follow(panel);
}

void X11DesktopPresence::setInputRegion(QWidget *panel, const QRegion &region)
{
    if (m_x)
        m_x->shape.setInputRegion(panel, region);
}

void X11DesktopPresence::setShape(QWidget *panel, const QRegion &region)
{
    if (m_x)
        m_x->shape.setShape(panel, region);
}

bool X11DesktopPresence::showsPictures(const QWidget *panel) const
{
    return m_x && m_x->pictures.shows(panel);
}

void X11DesktopPresence::showPicture(QWidget *panel, const QImage &picture, QPoint at, quint64 key)
{
    if (m_x)
        m_x->pictures.show(panel, picture, at, key);
}

bool X11DesktopPresence::showKnownPicture(QWidget *panel, quint64 key, QPoint at)
{
    return m_x && m_x->pictures.showKnown(panel, key, at);
}

void X11DesktopPresence::stepPanel(QWidget *panel, QPoint topLeft)
{
    if (m_x)
        m_x->steps.step(panel, topLeft);
    else
        panel->move(topLeft);
}

void X11DesktopPresence::settlePanel(QWidget *panel, QPoint topLeft)
{
    if (m_x)
        m_x->steps.settle(panel, topLeft);
    else
        panel->move(topLeft);
}

void X11DesktopPresence::holdRequests(bool hold)
{
    if (!m_x)
        return;
    // Holds nest: each true needs its own false, and the display's flush() waits for the last one.
    if (hold)
        m_x->display.hold();
    else
        m_x->display.release();
}

bool X11DesktopPresence::onCurrentWorkspace(const QWidget *panel) const
{
    // winId() would create the native window of a panel that has none, so such a panel counts as
    // present.
    if (!m_x || !panel->testAttribute(Qt::WA_WState_Created))
        return true;
    const X11Display &x = m_x->display;
    X11ErrorTrap trap(x.display);
    const QList<unsigned long> desktop = x.cardinals(Window(panel->winId()), "_NET_WM_DESKTOP", XA_CARDINAL);
    // 0xFFFFFFFF stands for all workspaces. The comparison holds because cardinals() cuts each
    // item to 32 bits: a sign-extended -1 would be 0xFFFFFFFFFFFFFFFF where long has 64 bits.
    if (desktop.isEmpty() || desktop.first() == 0xFFFFFFFFul)
        return true;
    const QList<unsigned long> current = x.cardinals(x.root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    // With no current workspace known the panel counts as present, so it is not treated as away
    // for want of an answer.
    return current.isEmpty() || current.first() == desktop.first();
}

bool X11DesktopPresence::reduceMotion() const
{
    return TavrelAppearance::shared().reduceMotion();
}

bool X11DesktopPresence::lowPower() const
{
    return m_power->saving();
}

// Sees native events before Qt handles them. True keeps the event from Qt, false lets it go on;
// the notices used just to refresh this layer's own state therefore return false.
bool X11DesktopPresence::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if (m_x->shape.selectionChanged(event))
        return true;
    // The mask removes the top bit, set on events sent by another client: a manager's synthetic
    // notice 0x96 becomes 0x16, which is XCB_CONFIGURE_NOTIFY (22).
    if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto *configure = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        // Done whatever takeStep() answers: a change of a front window must drop the full-screen
        // answer even when the event is kept from Qt.
        forgetFront(m_x->fullScreen.windowChanged(configure->window));
        return m_x->steps.takeStep(configure->window, QPoint(configure->x, configure->y));
    }
    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const xcb_window_t window = reinterpret_cast<const xcb_map_notify_event_t *>(event)->window;
        forgetFront(m_x->fullScreen.windowChanged(window));
        m_x->states.mapped(window);
        // Windows created after keepAll() get their backing store here.
        m_x->backingStore.mapped(window);
        return false;
    }
    if ((event->response_type & 0x7f) == XCB_UNMAP_NOTIFY) {
        forgetFront(m_x->fullScreen.windowChanged(reinterpret_cast<const xcb_unmap_notify_event_t *>(event)->window));
        return false;
    }
    if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
        forgetFront(
            m_x->fullScreen.windowChanged(reinterpret_cast<const xcb_destroy_notify_event_t *>(event)->window));
        return false;
    }
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
    const X11Display &x = m_x->display;
    // Property notices come for Qt's windows as well as for the root, and of the former just the
    // workspace matters here.
    if (change->window != x.root) {
        // A panel's workspace: the manager sets it, or drops it from a
        // panel it no longer manages.
        if (change->atom == x.atom("_NET_WM_DESKTOP"))
            Q_EMIT presenceChanged();
        return false;
    }
    if (change->atom == x.atom("_NET_CURRENT_DESKTOP")) {
        // Window managers rewrite the property without switching, and one
        // that starts after us sets it for the first time.
        const QList<unsigned long> desktop = x.cardinals(x.root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        // From [0] to [0] nothing happens; from [] to [0] the value is recorded silently; from [0]
        // to [1] it is recorded and workspaceChanged() is emitted.
        if (desktop != m_x->currentDesktop) {
            const bool switched = !m_x->currentDesktop.isEmpty();
            m_x->currentDesktop = desktop;
            if (switched)
                Q_EMIT workspaceChanged();
        }
    } else if (change->atom == x.atom("_NET_ACTIVE_WINDOW")) {
        // The stale answer is dropped first, so whoever handles activeWindowChanged() and asks
        // about full screen gets a fresh check.
        forgetFront(m_x->fullScreen.forgetFront());
        Q_EMIT activeWindowChanged();
    } else if (change->atom == x.atom("_NET_CLIENT_LIST_STACKING")) {
        // A window opened, closed or restacked can change the check's answer without changing the
        // active window.
        forgetFront(m_x->fullScreen.forgetFront());
    }
    return false;
}
