#include "Tavrel/companion/widgets/X11DesktopPresence.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

const QString powerService = QStringLiteral("net.hadess.PowerProfiles");
const QString powerPath = QStringLiteral("/net/hadess/PowerProfiles");

// Windows come and go between our requests: a vanished one is not an error.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display *display) : m_display(display), m_previous(XSetErrorHandler(ignoreErrors)) {}
    ~ErrorTrap()
    {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }

private:
    Display *m_display;
    int (*m_previous)(Display *, XErrorEvent *);
};

// Shows each panel with the states it was given once the window manager
// sees it; set again on every show, since a manager may drop them on unmap.
class PanelStates : public QObject {
public:
    PanelStates(Display *display, QObject *parent) : QObject(parent), m_display(display) {}
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    Display *m_display;
};

} // namespace

struct X11DesktopPresence::X {
    Display *display = nullptr;
    // The same connection as Qt's xcb one, for requests sent together.
    xcb_connection_t *connection = nullptr;
    Window root = 0;
    int screen = 0;
    PanelStates *states = nullptr;
    QList<QPointer<QWidget>> panels;
    QList<unsigned long> currentDesktop;
    // Where each panel window was stepped to, oldest first: the manager's
    // notices of these moves are not handed to Qt.
    struct Step {
        QPoint at;
        qint64 when = 0;
    };
    QHash<quint32, QList<Step>> steps;
    // The last step of each panel not yet settled.
    QHash<quint32, QPoint> stepped;
    // Qt's event mask of each panel window while its steps go unheard.
    QHash<quint32, quint32> quietMasks;
    QElapsedTimer clock;
    // Panels whose pictures we draw: each picture lives in a server pixmap
    // that is the window's background, so the server itself repaints what
    // is exposed (a shape that grows, a window that goes) and Qt paints
    // nothing.
    // Pictures named by a key are kept in pixmaps of their own, so one seen
    // before is only copied on the server (a fade's blends come round with
    // the clip's frames).
    struct Kept {
        xcb_pixmap_t pixmap = 0;
        QSize size;
    };
    struct Surface {
        QPointer<QWidget> panel;
        xcb_pixmap_t pixmap = 0;
        xcb_gcontext_t gc = 0;
        QSize size;
        quint8 depth = 0;
        QHash<quint64, Kept> kept;
    };
    QHash<quint32, Surface> surfaces;
    static constexpr int keptPictures = 64;

    // What the presence check last read: the active window, the stacking
    // list (both valid until the root's properties change) and the process
    // of each listed window.
    bool frontKnown = false;
    QList<quint32> active;
    QList<quint32> stacking;
    QHash<quint32, QList<quint32>> windowPids;

    // A window painted from its background needs no exposure events: the
    // server repaints it, and Qt learns it is on screen from its mapping.
    quint32 unheardExposures(quint32 window) const
    {
        return surfaces.contains(window) && surfaces.value(window).pixmap ? quint32(XCB_EVENT_MASK_EXPOSURE) : 0;
    }

    // The events this connection selects on `window`; nothing when it is gone.
    std::optional<quint32> eventMask(quint32 window) const
    {
        const xcb_get_window_attributes_cookie_t cookie = xcb_get_window_attributes(connection, window);
        xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(connection, cookie, nullptr);
        if (!reply)
            return std::nullopt;
        const quint32 mask = reply->your_event_mask;
        std::free(reply);
        return mask;
    }

    void hearExposures(quint32 window, bool hear)
    {
        // While the steps go unheard, the mask comes back when they settle.
        if (quietMasks.contains(window))
            return;
        const std::optional<quint32> current = eventMask(window);
        if (!current)
            return;
        const quint32 mask =
            hear ? *current | quint32(XCB_EVENT_MASK_EXPOSURE) : *current & ~quint32(XCB_EVENT_MASK_EXPOSURE);
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    }

    // Qt paints the window again (a screen with another pixel ratio): it
    // has no background of ours and hears its exposures.
    void releaseSurface(quint32 window)
    {
        const auto found = surfaces.find(window);
        if (found == surfaces.end() || !found->pixmap)
            return;
        const quint32 none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXMAP, &none);
        xcb_free_pixmap(connection, found->pixmap);
        found->pixmap = 0;
        found->size = QSize();
        dropKept(*found);
        hearExposures(window, true);
        xcb_flush(connection);
    }

    void dropKept(Surface &surface)
    {
        for (const Kept &picture : std::as_const(surface.kept))
            xcb_free_pixmap(connection, picture.pixmap);
        surface.kept.clear();
    }

    void dropSurface(quint32 window)
    {
        const auto found = surfaces.find(window);
        if (found == surfaces.end())
            return;
        dropKept(*found);
        if (found->pixmap)
            xcb_free_pixmap(connection, found->pixmap);
        if (found->gc)
            xcb_free_gc(connection, found->gc);
        surfaces.erase(found);
        xcb_flush(connection);
    }

    // Sends `picture` to `drawable` at `at`, in requests the server accepts.
    void putPicture(const Surface &surface, xcb_drawable_t drawable, const QImage &picture, QPoint at) const
    {
        const quint32 rowBytes = quint32(picture.width()) * 4;
        const quint32 limit = xcb_get_maximum_request_length(connection) * 4 - sizeof(xcb_put_image_request_t);
        const int rowsAtOnce = std::max(1, int(limit / rowBytes));
        QByteArray rows;
        for (int top = 0; top < picture.height(); top += rowsAtOnce) {
            const int count = std::min(rowsAtOnce, picture.height() - top);
            const uchar *data = picture.constScanLine(top);
            if (picture.bytesPerLine() != qsizetype(rowBytes)) {
                rows.resize(qsizetype(rowBytes) * count);
                for (int row = 0; row < count; ++row)
                    std::memcpy(rows.data() + qsizetype(row) * rowBytes, picture.constScanLine(top + row), rowBytes);
                data = reinterpret_cast<const uchar *>(rows.constData());
            }
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, surface.gc, quint16(picture.width()),
                          quint16(count), qint16(at.x()), qint16(at.y() + top), 0, surface.depth,
                          rowBytes * quint32(count), data);
        }
    }

    // Whether pictures in QImage's premultiplied ARGB32 layout go to a
    // drawable of `depth` as they are: 32 bits a pixel, least significant
    // byte first.
    bool takesArgb32(quint8 depth) const
    {
        const xcb_setup_t *setup = xcb_get_setup(connection);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return false;
        const xcb_format_t *formats = xcb_setup_pixmap_formats(setup);
        for (int index = 0; index < xcb_setup_pixmap_formats_length(setup); ++index)
            if (formats[index].depth == depth)
                return formats[index].bits_per_pixel == 32;
        return false;
    }

    // While a panel walks, the manager's notice of each step would wake the
    // interface thread only to be dropped: the window stops selecting
    // structure events until the steps are settled (Qt's other events,
    // exposures and pointer input included, still come).
    void quiet(quint32 window)
    {
        if (quietMasks.contains(window))
            return;
        const std::optional<quint32> selected = eventMask(window);
        if (!selected)
            return;
        const quint32 mask = *selected;
        if (!(mask & XCB_EVENT_MASK_STRUCTURE_NOTIFY))
            return;
        quietMasks.insert(window, mask | unheardExposures(window));
        const quint32 quieter = mask & ~quint32(XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &quieter);
    }

    // Qt hears of its window again; sent before any request of Qt's, whose
    // answers it waits for. Of the steps, only the last second's notices
    // may still be on their way.
    void listen(quint32 window)
    {
        const auto found = quietMasks.constFind(window);
        if (found == quietMasks.constEnd())
            return;
        const quint32 mask = *found & ~unheardExposures(window);
        quietMasks.erase(found);
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        if (const auto pending = steps.find(window); pending != steps.end())
            while (!pending->isEmpty() && clock.elapsed() - pending->first().when > 1'000)
                pending->removeFirst();
    }

    // Whether a notice of the window at `at` answers one of its steps; the
    // steps up to it are then done.
    bool takeStep(quint32 window, QPoint at)
    {
        const auto found = steps.find(window);
        if (found == steps.end())
            return false;
        QList<Step> &pending = *found;
        // A notice that never came (a manager that dropped a move) is
        // forgotten after a while, so no later move of that place is lost.
        while (!pending.isEmpty() && clock.elapsed() - pending.first().when > 10'000)
            pending.removeFirst();
        for (qsizetype index = 0; index < pending.size(); ++index)
            if (pending.at(index).at == at) {
                pending.remove(0, index + 1);
                return true;
            }
        return false;
    }

    Atom atom(const char *name) const { return XInternAtom(display, name, False); }

    // The 32-bit items of a property, empty when absent.
    QList<unsigned long> cardinals(Window window, const char *property, Atom type) const
    {
        QList<unsigned long> values;
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, window, atom(property), 0, 4096, False, type, &actualType, &format, &count,
                               &remaining, &data) == Success &&
            data && format == 32) {
            const auto *items = reinterpret_cast<const unsigned long *>(data);
            // Xlib hands 32-bit items over as sign-extended longs.
            for (unsigned long index = 0; index < count; ++index)
                values.append(items[index] & 0xFFFFFFFFul);
        }
        if (data)
            XFree(data);
        return values;
    }

    void sendState(Window window, bool add, const char *first, const char *second) const
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = add ? 1 : 0;
        event.xclient.data.l[1] = long(atom(first));
        event.xclient.data.l[2] = second ? long(atom(second)) : 0;
        event.xclient.data.l[3] = 1;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    // A withdrawn window carries its states as properties, which the window
    // manager reads when it maps the window; a mapped one is asked by
    // messages. The manager drops the states at each withdrawal and Qt
    // rewrites _NET_WM_STATE as it maps, so both run at every show: the
    // properties from the Show event, the messages once mapped.
    void markPanel(Window window) const
    {
        const Atom wanted[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_STICKY"),
                               atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER")};
        const unsigned long allDesktops = 0xFFFFFFFFul;
        XWindowAttributes attributes{};
        const bool mapped = XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped;
        if (!mapped) {
            QList<unsigned long> states = cardinals(window, "_NET_WM_STATE", XA_ATOM);
            for (Atom state : wanted)
                if (!states.contains(state))
                    states.append(state);
            XChangeProperty(display, window, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(states.constData()), int(states.size()));
            XChangeProperty(display, window, atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(&allDesktops), 1);
            XFlush(display);
            return;
        }
        sendState(window, true, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY");
        sendState(window, true, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("_NET_WM_DESKTOP");
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(allDesktops);
        event.xclient.data.l[1] = 1;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display);
    }
};

bool PanelStates::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        auto *panel = static_cast<QWidget *>(watched);
        X11DesktopPresence::X x;
        x.display = m_display;
        x.root = DefaultRootWindow(m_display);
        ErrorTrap trap(m_display);
        x.markPanel(Window(panel->winId()));
    }
    return false;
}

X11DesktopPresence::X11DesktopPresence(QDBusConnection system, QObject *parent)
    : DesktopPresence(parent), m_system(std::move(system))
{
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        x11 && x11->display()) {
        m_x = std::make_unique<X>();
        m_x->display = x11->display();
        m_x->connection = x11->connection();
        m_x->screen = DefaultScreen(m_x->display);
        m_x->root = RootWindow(m_x->display, m_x->screen);
        m_x->states = new PanelStates(m_x->display, this);
        m_x->clock.start();
        // Add our interest in root properties to Qt's own mask (one client).
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_x->display, m_x->root, &attributes);
        XSelectInput(m_x->display, m_x->root, attributes.your_event_mask | PropertyChangeMask);
        m_x->currentDesktop = m_x->cardinals(m_x->root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        XFlush(m_x->display);
        qGuiApp->installNativeEventFilter(this);
    }
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::screenAdded, this, &DesktopPresence::screensChanged);
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, &DesktopPresence::screensChanged);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &DesktopPresence::screensChanged);
    }
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &DesktopPresence::motionSettingsChanged);
    followPowerProfile();
}

X11DesktopPresence::~X11DesktopPresence()
{
    if (!m_x || !qGuiApp)
        return;
    for (const quint32 window : m_x->surfaces.keys())
        m_x->dropSurface(window);
    qGuiApp->removeNativeEventFilter(this);
}

QString X11DesktopPresence::unavailableReason() const
{
    if (m_x)
        return {};
    return L("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau.");
}

QList<DesktopPresence::Screen> X11DesktopPresence::screens() const
{
    QList<Screen> list;
    QList<QScreen *> all = QGuiApplication::screens();
    if (QScreen *primary = QGuiApplication::primaryScreen()) {
        all.removeAll(primary);
        all.prepend(primary);
    }
    for (QScreen *screen : std::as_const(all)) {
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
    ErrorTrap trap(m_x->display);
    const QList<unsigned long> active = m_x->cardinals(m_x->root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.isEmpty() || active.first() == 0)
        return {};
    const QList<unsigned long> pid = m_x->cardinals(Window(active.first()), "_NET_WM_PID", XA_CARDINAL);
    return {quint64(active.first()), pid.isEmpty() ? 0 : qint64(pid.first())};
}

void X11DesktopPresence::activateWindow(quint64 window)
{
    if (!m_x || window == 0)
        return;
    // Source 2: a pager-like request, which managers honour without
    // focus-stealing checks; the user asked for it by closing the balloon.
    ErrorTrap trap(m_x->display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = m_x->atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_x->display, m_x->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(m_x->display);
}

namespace {

// The 32-bit items of an answered property request, empty when absent or
// when the window went away meanwhile.
QList<quint32> presenceCardinals(xcb_connection_t *connection, xcb_get_property_cookie_t cookie)
{
    QList<quint32> values;
    xcb_generic_error_t *error = nullptr;
    xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, &error);
    free(error);
    if (!reply)
        return values;
    if (reply->format == 32) {
        const auto *items = static_cast<const quint32 *>(xcb_get_property_value(reply));
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int index = 0; index < count; ++index)
            values.append(items[index]);
    }
    free(reply);
    return values;
}

xcb_get_property_cookie_t askProperty(xcb_connection_t *connection, quint32 window, Atom property, Atom type)
{
    return xcb_get_property(connection, 0, window, xcb_atom_t(property), xcb_atom_t(type), 0, 4096);
}

} // namespace

bool X11DesktopPresence::frontApplicationCoversScreen() const
{
    if (!m_x)
        return false;
    // Asked every two seconds: the requests of each stage go out together and
    // their answers come back in one round trip, where one property at a time
    // cost a dozen. A window that vanished in between just answers nothing.
    xcb_connection_t *connection = m_x->connection;
    X &x = *m_x;
    // The active window and the stacking list are read again only when the
    // root says they changed, and a window's process once.
    if (!x.frontKnown) {
        const auto rootProperty = [&](const char *name, Atom type) {
            return askProperty(connection, quint32(x.root), x.atom(name), type);
        };
        const xcb_get_property_cookie_t activeCookie = rootProperty("_NET_ACTIVE_WINDOW", XA_WINDOW);
        const xcb_get_property_cookie_t stackingCookie = rootProperty("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        x.active = presenceCardinals(connection, activeCookie);
        x.stacking = presenceCardinals(connection, stackingCookie);
        x.frontKnown = true;
        for (auto known = x.windowPids.begin(); known != x.windowPids.end();)
            known = x.stacking.contains(known.key()) ? std::next(known) : x.windowPids.erase(known);
    }
    const QList<quint32> active = x.active;
    const QList<quint32> stacking = x.stacking;
    if (active.isEmpty() || active.first() == 0)
        return false;

    // The active window is usually listed; one that is not is asked each time.
    const quint32 front = active.first();
    const bool frontListed = stacking.contains(front);
    QList<quint32> unknown;
    for (quint32 window : stacking)
        if (!x.windowPids.contains(window))
            unknown.append(window);
    if (!frontListed)
        unknown.append(front);
    QList<quint32> frontPid;
    if (!unknown.isEmpty()) {
        const Atom pidAtom = x.atom("_NET_WM_PID");
        QList<xcb_get_property_cookie_t> pidCookies;
        for (quint32 window : std::as_const(unknown))
            pidCookies.append(askProperty(connection, window, pidAtom, XA_CARDINAL));
        for (qsizetype index = 0; index < unknown.size(); ++index) {
            const QList<quint32> windowPid = presenceCardinals(connection, pidCookies.at(index));
            // A window may name its process later: one without is asked again.
            if (!frontListed && unknown.at(index) == front)
                frontPid = windowPid;
            else if (!windowPid.isEmpty())
                x.windowPids.insert(unknown.at(index), windowPid);
        }
    }
    const QList<quint32> pid = frontListed ? x.windowPids.value(front) : frontPid;
    QList<quint32> ours;
    for (quint32 window : stacking)
        if (!pid.isEmpty() && x.windowPids.value(window) == pid)
            ours.append(window);
    if (pid.isEmpty() || ours.isEmpty())
        return false;

    struct Asked {
        xcb_get_property_cookie_t types;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t extents;
    };
    const Atom typeAtom = m_x->atom("_NET_WM_WINDOW_TYPE");
    const Atom extentsAtom = m_x->atom("_NET_FRAME_EXTENTS");
    QList<Asked> asked;
    for (quint32 window : std::as_const(ours))
        asked.append({askProperty(connection, window, typeAtom, XA_ATOM), xcb_get_window_attributes(connection, window),
                      xcb_get_geometry(connection, window), askProperty(connection, window, extentsAtom, XA_CARDINAL)});

    const quint32 normal = quint32(m_x->atom("_NET_WM_WINDOW_TYPE_NORMAL"));
    QList<QSize> screenSizes;
    for (QScreen *screen : QGuiApplication::screens())
        screenSizes.append(screen->geometry().size() * screen->devicePixelRatio());
    bool covers = false;
    // Every answer is collected, even after a match, so none is left waiting.
    for (const Asked &window : std::as_const(asked)) {
        const QList<quint32> types = presenceCardinals(connection, window.types);
        xcb_generic_error_t *error = nullptr;
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(connection, window.attributes, &error);
        free(error);
        error = nullptr;
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, window.geometry, &error);
        free(error);
        const QList<quint32> extents = presenceCardinals(connection, window.extents);
        const bool considered = (types.isEmpty() || types.contains(normal)) && attributes && geometry &&
                                attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (considered && !covers) {
            int width = geometry->width, height = geometry->height;
            if (extents.size() == 4) {
                width += int(extents[0] + extents[1]);
                height += int(extents[2] + extents[3]);
            }
            for (const QSize &size : std::as_const(screenSizes))
                if (std::abs(width - size.width()) < 4 && std::abs(height - size.height()) < 4)
                    covers = true;
        }
        free(attributes);
        free(geometry);
    }
    return covers;
}

void X11DesktopPresence::preparePanel(QWidget *panel, bool takesFocus)
{
    // A panel already made click-through stays so: changing its flags later
    // would recreate the window and lose what is set on it here.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            (panel->windowFlags() & Qt::WindowTransparentForInput);
    if (!takesFocus)
        flags |= Qt::WindowDoesNotAcceptFocus;
    panel->setWindowFlags(flags);
    if (!takesFocus)
        panel->setAttribute(Qt::WA_ShowWithoutActivating);
    if (!m_x)
        return;
    panel->winId();
    m_x->markPanel(Window(panel->winId()));
    panel->installEventFilter(m_x->states);
    m_x->panels.removeAll(nullptr);
    if (!m_x->panels.contains(panel))
        m_x->panels.append(panel);
}

bool X11DesktopPresence::compositing() const
{
    // Asked at every change of the pet's shape, and each asking is a round
    // trip to the server; a compositing manager coming or going is seen
    // within two seconds.
    if (m_compositingChecked.isValid() && m_compositingChecked.elapsed() < 2000)
        return m_compositing;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(m_x->screen);
    m_compositing = XGetSelectionOwner(m_x->display, m_x->atom(name.constData())) != None;
    m_compositingChecked.start();
    return m_compositing;
}

namespace {

// `region` in the panel's device pixels, as the SHAPE extension takes it.
QList<XRectangle> shapeRectangles(const QWidget *panel, const QRegion &region)
{
    const qreal ratio = panel->devicePixelRatioF();
    QList<XRectangle> rectangles;
    for (const QRect &rect : region) {
        const QRect device(QPoint(qRound(rect.x() * ratio), qRound(rect.y() * ratio)),
                           QSize(qRound(rect.width() * ratio), qRound(rect.height() * ratio)));
        rectangles.append({short(device.x()), short(device.y()), ushort(device.width()), ushort(device.height())});
    }
    return rectangles;
}

} // namespace

void X11DesktopPresence::setInputRegion(QWidget *panel, const QRegion &region)
{
    if (!m_x || !panel->testAttribute(Qt::WA_WState_Created))
        return;
    QList<XRectangle> rectangles = shapeRectangles(panel, region);
    const Window window = Window(panel->winId());
    XShapeCombineRectangles(m_x->display, window, ShapeInput, 0, 0, rectangles.data(), int(rectangles.size()), ShapeSet,
                            Unsorted);
    // Without a compositor translucency shows black: cut the window itself.
    if (!compositing())
        XShapeCombineRectangles(m_x->display, window, ShapeBounding, 0, 0, rectangles.data(), int(rectangles.size()),
                                ShapeSet, Unsorted);
    XFlush(m_x->display);
}

void X11DesktopPresence::setShape(QWidget *panel, const QRegion &region)
{
    if (!m_x || !panel->testAttribute(Qt::WA_WState_Created) || compositing())
        return;
    QList<XRectangle> rectangles = shapeRectangles(panel, region);
    XShapeCombineRectangles(m_x->display, Window(panel->winId()), ShapeBounding, 0, 0, rectangles.data(),
                            int(rectangles.size()), ShapeSet, Unsorted);
    XFlush(m_x->display);
}

quint8 X11DesktopPresence::panelDepth(const QWidget *panel) const
{
    const quint32 window = quint32(panel->winId());
    X::Surface &surface = m_x->surfaces[window];
    if (!surface.panel) {
        const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(m_x->connection, window);
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_x->connection, cookie, nullptr);
        surface.depth = geometry ? geometry->depth : 0;
        std::free(geometry);
        surface.panel = const_cast<QWidget *>(panel);
        connect(panel, &QObject::destroyed, this, [this, window] {
            if (m_x)
                m_x->dropSurface(window);
        });
    }
    return surface.depth;
}

bool X11DesktopPresence::showsPictures(const QWidget *panel) const
{
    if (!m_x || !panel->isWindow() || !panel->testAttribute(Qt::WA_WState_Created))
        return false;
    // Scaled screens keep Qt's painting, which knows their native pixels.
    if (panel->devicePixelRatioF() != 1.0) {
        m_x->releaseSurface(quint32(panel->winId()));
        return false;
    }
    return m_x->takesArgb32(panelDepth(panel));
}

void X11DesktopPresence::showPicture(QWidget *panel, const QImage &picture, QPoint at, quint64 key)
{
    if (!showsPictures(panel) || picture.format() != QImage::Format_ARGB32_Premultiplied || picture.isNull())
        return;
    xcb_connection_t *connection = m_x->connection;
    const quint32 window = quint32(panel->winId());
    X::Surface &surface = m_x->surfaces[window];
    const QSize size = panel->size() * panel->devicePixelRatioF();
    if (surface.size != size) {
        // A new background, transparent until pictures come.
        const xcb_pixmap_t previous = surface.pixmap;
        surface.pixmap = xcb_generate_id(connection);
        xcb_create_pixmap(connection, surface.depth, surface.pixmap, window, quint16(size.width()),
                          quint16(size.height()));
        if (!surface.gc) {
            // No exposure events for copies: nothing is ever copied from a window.
            const quint32 values[] = {0, 0};
            surface.gc = xcb_generate_id(connection);
            xcb_create_gc(connection, surface.gc, surface.pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                          values);
        }
        const xcb_rectangle_t whole{0, 0, quint16(size.width()), quint16(size.height())};
        xcb_poly_fill_rectangle(connection, surface.pixmap, surface.gc, 1, &whole);
        xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXMAP, &surface.pixmap);
        if (previous)
            xcb_free_pixmap(connection, previous);
        else
            m_x->hearExposures(window, false);
        m_x->dropKept(surface);
        surface.size = size;
    }
    if (key) {
        if (surface.kept.size() >= X::keptPictures)
            m_x->dropKept(surface);
        X::Kept kept{xcb_generate_id(connection), picture.size()};
        xcb_create_pixmap(connection, surface.depth, kept.pixmap, window, quint16(picture.width()),
                          quint16(picture.height()));
        m_x->putPicture(surface, kept.pixmap, picture, QPoint());
        surface.kept.insert(key, kept);
        showKnownPicture(panel, key, at);
        return;
    }
    m_x->putPicture(surface, surface.pixmap, picture, at);
    // The window shows its new background where it changed.
    xcb_clear_area(connection, 0, window, qint16(at.x()), qint16(at.y()), quint16(picture.width()),
                   quint16(picture.height()));
    xcb_flush(connection);
}

bool X11DesktopPresence::showKnownPicture(QWidget *panel, quint64 key, QPoint at)
{
    if (!showsPictures(panel))
        return false;
    const quint32 window = quint32(panel->winId());
    X::Surface &surface = m_x->surfaces[window];
    const auto found = surface.kept.constFind(key);
    if (found == surface.kept.constEnd() || surface.size != panel->size() * panel->devicePixelRatioF())
        return false;
    xcb_connection_t *connection = m_x->connection;
    const QSize size = found->size;
    xcb_copy_area(connection, found->pixmap, surface.pixmap, surface.gc, 0, 0, qint16(at.x()), qint16(at.y()),
                  quint16(size.width()), quint16(size.height()));
    xcb_clear_area(connection, 0, window, qint16(at.x()), qint16(at.y()), quint16(size.width()),
                   quint16(size.height()));
    xcb_flush(connection);
    return true;
}

void X11DesktopPresence::stepPanel(QWidget *panel, QPoint topLeft)
{
    // Qt's move also rewrites the window's size hints, which the window
    // manager answers with two property changes and by cutting its frame
    // anew (an exposure): thirty times a second while the pet walks. Only
    // the position goes out here, and the manager's notices of the steps are
    // not listened to (Qt would ask the server for the frame's margins at
    // each); Qt hears of the place once, when the steps are settled.
    // Scaled screens keep Qt's move, which knows their native pixels.
    if (!m_x || !panel->isVisible() || !panel->testAttribute(Qt::WA_WState_Created) ||
        panel->devicePixelRatioF() != 1.0) {
        // A walk onto a scaled screen: Qt takes over its window's moves.
        if (m_x && panel->testAttribute(Qt::WA_WState_Created))
            m_x->listen(quint32(panel->winId()));
        panel->move(topLeft);
        return;
    }
    // move() places the frame; the window lies inside it by the frame's margins.
    const QPoint window = topLeft + (panel->geometry().topLeft() - panel->pos());
    m_x->quiet(quint32(panel->winId()));
    m_x->stepped.insert(quint32(panel->winId()), window);
    QList<X::Step> &pending = m_x->steps[quint32(panel->winId())];
    pending.append({window, m_x->clock.elapsed()});
    if (pending.size() > 256)
        pending.removeFirst();
    const quint32 values[] = {quint32(qint32(window.x())), quint32(qint32(window.y()))};
    xcb_configure_window(m_x->connection, xcb_window_t(panel->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
    xcb_flush(m_x->connection);
}

void X11DesktopPresence::settlePanel(QWidget *panel, QPoint topLeft)
{
    std::optional<QPoint> last;
    if (m_x && panel->testAttribute(Qt::WA_WState_Created)) {
        m_x->listen(quint32(panel->winId()));
        if (m_x->stepped.contains(quint32(panel->winId())))
            last = m_x->stepped.take(quint32(panel->winId()));
    }
    if (!last || panel->pos() != topLeft) {
        // Qt moves the window and takes the place as its geometry; notices
        // of earlier steps still on their way are kept from it.
        panel->move(topLeft);
        return;
    }
    // Qt already has the panel at `topLeft` (a hop lands where it began):
    // only the server's window comes back from the last step.
    const QPoint window = topLeft + (panel->geometry().topLeft() - panel->pos());
    if (*last == window)
        return;
    const quint32 values[] = {quint32(qint32(window.x())), quint32(qint32(window.y()))};
    xcb_configure_window(m_x->connection, xcb_window_t(panel->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
    xcb_flush(m_x->connection);
}

bool X11DesktopPresence::onCurrentWorkspace(const QWidget *panel) const
{
    if (!m_x || !panel->testAttribute(Qt::WA_WState_Created))
        return true;
    ErrorTrap trap(m_x->display);
    const QList<unsigned long> desktop = m_x->cardinals(Window(panel->winId()), "_NET_WM_DESKTOP", XA_CARDINAL);
    if (desktop.isEmpty() || desktop.first() == 0xFFFFFFFFul)
        return true;
    const QList<unsigned long> current = m_x->cardinals(m_x->root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    return current.isEmpty() || current.first() == desktop.first();
}

bool X11DesktopPresence::reduceMotion() const
{
    return TavrelAppearance::shared().reduceMotion();
}

bool X11DesktopPresence::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
        const auto *configure = reinterpret_cast<const xcb_configure_notify_event_t *>(event);
        return m_x->takeStep(configure->window, QPoint(configure->x, configure->y));
    }
    if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        const auto *mapped = reinterpret_cast<const xcb_map_notify_event_t *>(event);
        for (const QPointer<QWidget> &panel : std::as_const(m_x->panels))
            if (panel && panel->testAttribute(Qt::WA_WState_Created) && Window(panel->winId()) == mapped->window) {
                ErrorTrap trap(m_x->display);
                m_x->markPanel(mapped->window);
            }
        return false;
    }
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto *change = reinterpret_cast<const xcb_property_notify_event_t *>(event);
    if (change->window != m_x->root)
        return false;
    if (change->atom == m_x->atom("_NET_CURRENT_DESKTOP")) {
        // Window managers rewrite the property without switching, and one
        // that starts after us sets it for the first time.
        const QList<unsigned long> desktop = m_x->cardinals(m_x->root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        if (desktop != m_x->currentDesktop) {
            const bool switched = !m_x->currentDesktop.isEmpty();
            m_x->currentDesktop = desktop;
            if (switched)
                Q_EMIT workspaceChanged();
        }
    } else if (change->atom == m_x->atom("_NET_ACTIVE_WINDOW")) {
        m_x->frontKnown = false;
        Q_EMIT activeWindowChanged();
    } else if (change->atom == m_x->atom("_NET_CLIENT_LIST_STACKING")) {
        m_x->frontKnown = false;
    }
    return false;
}

void X11DesktopPresence::followPowerProfile()
{
    if (!m_system.isConnected())
        return;
    m_system.connect(powerService, powerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), this,
                     SLOT(powerPropertiesChanged(QString, QVariantMap, QStringList)));
    readPowerProfile();
}

void X11DesktopPresence::readPowerProfile()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        powerService, powerPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << powerService << QStringLiteral("ActiveProfile");
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 10'000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        if (reply.isError())
            return;
        powerPropertiesChanged(powerService, {{QStringLiteral("ActiveProfile"), reply.value().variant()}}, {});
    });
}

void X11DesktopPresence::powerPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                const QStringList &invalidated)
{
    if (interface != powerService)
        return;
    if (invalidated.contains(QStringLiteral("ActiveProfile"))) {
        readPowerProfile();
        return;
    }
    const auto profile = changed.constFind(QStringLiteral("ActiveProfile"));
    if (profile == changed.constEnd())
        return;
    const bool saving = profile->toString() == QLatin1String("power-saver");
    if (saving == m_lowPower)
        return;
    m_lowPower = saving;
    Q_EMIT motionSettingsChanged();
}
