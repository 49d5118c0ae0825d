#include "Tavrel/companion/widgets/X11WindowStates.h"

#include <QEvent>
#include <QWidget>

// After Qt's headers: Xlib's macros clash with their names.
#include "Tavrel/companion/widgets/X11ErrorTrap.h"

#include <X11/Xatom.h>

namespace {

void sendState(const X11Display &x, Window window, bool add, const char *first, const char *second)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = add ? 1 : 0;
    event.xclient.data.l[1] = long(x.atom(first));
    event.xclient.data.l[2] = second ? long(x.atom(second)) : 0;
    event.xclient.data.l[3] = 1;
    XSendEvent(x.display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// A withdrawn window carries its states as properties, which the window
// manager reads when it maps the window; a mapped one is asked by
// messages. The manager drops the states at each withdrawal and Qt
// rewrites _NET_WM_STATE as it maps, so both run at every show: the
// properties from the Show event, the messages once mapped.
void mark(const X11Display &x, Window window)
{
    Display *display = x.display;
    const Atom wanted[] = {x.atom("_NET_WM_STATE_ABOVE"), x.atom("_NET_WM_STATE_STICKY"),
                           x.atom("_NET_WM_STATE_SKIP_TASKBAR"), x.atom("_NET_WM_STATE_SKIP_PAGER")};
    const unsigned long allDesktops = 0xFFFFFFFFul;
    XWindowAttributes attributes{};
    const bool mapped = XGetWindowAttributes(display, window, &attributes) && attributes.map_state != IsUnmapped;
    if (!mapped) {
        QList<unsigned long> states = x.cardinals(window, "_NET_WM_STATE", XA_ATOM);
        for (Atom state : wanted)
            if (!states.contains(state))
                states.append(state);
        XChangeProperty(display, window, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(states.constData()), int(states.size()));
        XChangeProperty(display, window, x.atom("_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&allDesktops), 1);
        // Read when the manager maps the window; Qt writes the type only as
        // the window is made, from flags of a normal window.
        QList<unsigned long> types = x.cardinals(window, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        const Atom utility = x.atom("_NET_WM_WINDOW_TYPE_UTILITY");
        if (types.value(0) != utility) {
            types.removeAll(utility);
            types.prepend(utility);
            XChangeProperty(display, window, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(types.constData()), int(types.size()));
        }
        XFlush(display);
        return;
    }
    sendState(x, window, true, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY");
    sendState(x, window, true, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x.atom("_NET_WM_DESKTOP");
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(allDesktops);
    event.xclient.data.l[1] = 1;
    XSendEvent(display, x.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

} // namespace

X11WindowStates::X11WindowStates(const X11Display &x, QObject *parent) : QObject(parent), m_x(x) {}

void X11WindowStates::follow(QWidget *panel)
{
    panel->winId();
    mark(m_x, Window(panel->winId()));
    panel->installEventFilter(this);
    m_panels.removeAll(nullptr);
    if (!m_panels.contains(panel))
        m_panels.append(panel);
}

void X11WindowStates::mapped(quint32 window)
{
    for (const QPointer<QWidget> &panel : std::as_const(m_panels))
        if (panel && panel->testAttribute(Qt::WA_WState_Created) && Window(panel->winId()) == window) {
            X11ErrorTrap trap(m_x.display);
            mark(m_x, window);
        }
}

bool X11WindowStates::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        auto *panel = static_cast<QWidget *>(watched);
        X11ErrorTrap trap(m_x.display);
        mark(m_x, Window(panel->winId()));
    }
    return false;
}
