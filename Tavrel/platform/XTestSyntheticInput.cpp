/*
 * Sends clicks, wheel steps and keys to a given process through the XTest extension, and can bring
 * that process's window forward. Each operation begins with `permission`, which opens the display
 * at first need and keeps it in m_connection; that pointer may be used only once permission was
 * granted. XTest input goes to whatever has the focus or lies under the pointer, so the sending
 * methods grab the server, check whose window that is, and send before letting go. Windows are
 * matched to processes by their _NET_WM_PID property.
 */
#include "Tavrel/platform/XTestSyntheticInput.h"

#include "Tavrel/platform/DesktopSession.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <cstdlib>
#include <vector>

// Xlib's macros (None, Status, Bool...) stay out of every header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// A window vanishing between two requests is ordinary here; Xlib's default
// handler would end the process.
int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

// Ignores X errors for the length of a scope, then restores the previous handler. Xlib keeps one
// handler for the whole process, not one per display. Errors arrive after the request that caused
// them, so methods that send requests call XSync while this object still lives.
class QuietErrors {
public:
    QuietErrors() : m_previous(XSetErrorHandler(ignoreErrors)) {}
    ~QuietErrors() { XSetErrorHandler(m_previous); }

private:
    int (*m_previous)(Display *, XErrorEvent *);
};

// While this lives the server handles no other client's requests, so no program can move the focus
// or a window between a check and the input that relies on it. Being a scope object, it also lets
// go on each early return.
class ServerGrab {
public:
    explicit ServerGrab(Display *display) : m_display(display) { XGrabServer(m_display); }
    ~ServerGrab()
    {
        XUngrabServer(m_display);
        // Pushes the ungrab out at once: left in Xlib's buffer, it would keep every other
        // program's display frozen.
        XSync(m_display, False);
    }

private:
    Display *m_display;
};

KeySym keySymOf(SyntheticInput::Key key)
{
    switch (key) {
    case SyntheticInput::Key::Return:
        return XK_Return;
    case SyntheticInput::Key::Escape:
        return XK_Escape;
    case SyntheticInput::Key::Tab:
        return XK_Tab;
    case SyntheticInput::Key::Space:
        return XK_space;
    case SyntheticInput::Key::Backspace:
        return XK_BackSpace;
    case SyntheticInput::Key::Up:
        return XK_Up;
    case SyntheticInput::Key::Down:
        return XK_Down;
    case SyntheticInput::Key::Left:
        return XK_Left;
    case SyntheticInput::Key::Right:
        return XK_Right;
    }
    return NoSymbol;
}

// How deep below a top-level (a window manager's frame) the client window
// that carries the process identifier may sit.
constexpr int frameDepth = 2;

// XTest serves only the computer actions: opened at their first use.
struct XTest {
    decltype(&::XTestQueryExtension) XTestQueryExtension;
    decltype(&::XTestFakeMotionEvent) XTestFakeMotionEvent;
    decltype(&::XTestFakeButtonEvent) XTestFakeButtonEvent;
    decltype(&::XTestFakeKeyEvent) XTestFakeKeyEvent;
};

const LazyLibrary::Functions<XTest> xtestFunctions(SystemLibraries::xtst, [](LazyLibrary &library, XTest &functions) {
    functions.XTestQueryExtension = TAVREL_LAZY_FUNCTION(library, XTestQueryExtension);
    functions.XTestFakeMotionEvent = TAVREL_LAZY_FUNCTION(library, XTestFakeMotionEvent);
    functions.XTestFakeButtonEvent = TAVREL_LAZY_FUNCTION(library, XTestFakeButtonEvent);
    functions.XTestFakeKeyEvent = TAVREL_LAZY_FUNCTION(library, XTestFakeKeyEvent);
});

} // namespace

// One X connection of our own with the queries made on it. The queries use the atoms that
// `permission` fills in, so they are valid only after it. The display may be null on destruction,
// when opening it failed.
struct XTestSyntheticInput::Connection {
    Display *display = nullptr;
    // Set only with the library and the display's extension both there.
    const XTest *xtest = nullptr;
    // This flag, not a non-null `xtest`, tells whether input can be sent: the pointer is set as
    // soon as the library is there, even if the display lacks the extension.
    bool hasXTest = false;
    Atom wmPid = 0;
    Atom activeWindow = 0;
    Atom clientList = 0;
    Atom supportingCheck = 0;

    ~Connection()
    {
        if (display)
            XCloseDisplay(display);
    }

    Window root() const { return DefaultRootWindow(display); }

    // Reads a property holding exactly one 32-bit number; a missing, empty or differently typed
    // one gives nothing.
    std::optional<unsigned long> cardinal(Window window, Atom property) const
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // A missing property still counts as Success but leaves `data` null, so both are tested.
        // One of another type comes back with a count of 0 and data that must be freed all the
        // same.
        if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) != Success ||
            !data)
            return std::nullopt;
        std::optional<unsigned long> value;
        // Xlib hands out format-32 items as C longs, 8 bytes each on 64-bit Linux, so the data
        // must be read as unsigned long and not as a 32-bit type.
        if (type == XA_CARDINAL && format == 32 && count == 1)
            value = *reinterpret_cast<unsigned long *>(data);
        XFree(data);
        return value;
    }

    // Keeps the order in which the property lists its windows, which `frontWindowOf` depends on.
    // The result is empty when the property is missing or unreadable.
    std::vector<Window> windowList(Window window, Atom property) const
    {
        std::vector<Window> result;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // The length is counted in 32-bit units, so up to 65536 windows are read.
        if (XGetWindowProperty(display, window, property, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) != Success ||
            !data)
            return result;
        if (type == XA_WINDOW && format == 32) {
            const auto *windows = reinterpret_cast<Window *>(data);
            result.assign(windows, windows + count);
        }
        XFree(data);
        return result;
    }

    // XQueryTree lists children from the bottom of the stack to the top, and that order is kept. A
    // window that has vanished gives an empty list, like one without children.
    std::vector<Window> childrenOf(Window window) const
    {
        Window rootReturn = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        std::vector<Window> result;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
            return result;
        if (children) {
            result.assign(children, children + count);
            XFree(children);
        }
        return result;
    }

    // Gives 0 for the root and for a window that no longer exists, which ends the upward walk in
    // `pidOfWindow`.
    Window parentOf(Window window) const
    {
        Window rootReturn = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
            return 0;
        // The child list is allocated even though only the parent is wanted.
        if (children)
            XFree(children);
        return parent;
    }

    // The process of a top-level window, looking into a frame for the
    // client window inside it.
    std::optional<qint32> pidOfTopLevel(Window window, int depth = 0) const
    {
        // A window's own property wins over those of its children. For a bare frame the search
        // tries its children (depth 1) and their children (depth 2), then stops, so that a large
        // window tree is not walked through.
        if (auto pid = cardinal(window, wmPid))
            return qint32(*pid);
        if (depth >= frameDepth)
            return std::nullopt;
        for (Window child : childrenOf(window)) {
            if (auto pid = pidOfTopLevel(child, depth + 1))
                return pid;
        }
        return std::nullopt;
    }

    // The process of any window: up through its parents (a widget inside
    // a top-level), then down into a frame.
    std::optional<qint32> pidOfWindow(Window window) const
    {
        const Window top = root();
        // For a text field inside a client window, the field has no process id, its parent does,
        // and that one is returned. The root is never asked, since it belongs to no single
        // program.
        for (Window current = window; current && current != top; current = parentOf(current)) {
            if (auto pid = cardinal(current, wmPid))
                return qint32(*pid);
            // A direct child of the root without an id may be a frame that has the focus itself;
            // its client lies below it, so the search turns downwards.
            if (parentOf(current) == top)
                return pidOfTopLevel(current);
        }
        return std::nullopt;
    }

    // IsViewable requires the window and all its ancestors to be mapped, which rules out minimised
    // windows whose frame is unmapped. Input-only windows are left out because they show nothing.
    bool viewable(Window window) const
    {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
               attributes.c_class == InputOutput;
    }

    // The process's top-most visible window.
    std::optional<Window> frontWindowOf(qint32 pid) const
    {
        std::vector<Window> stacking = windowList(root(), clientList);
        // Without a window manager that publishes its stacking list, the root's children stand in
        // for it. Both lists run from bottom to top, so the backward walk below meets the top-most
        // window first.
        if (stacking.empty())
            stacking = childrenOf(root());
        for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
            // A window whose process is unknown gives an empty optional, which never equals a pid.
            if (viewable(*it) && pidOfTopLevel(*it) == pid)
                return *it;
        }
        return std::nullopt;
    }

    // A window manager that follows the EWMH convention names a window of its own in this property
    // of the root.
    bool windowManagerRuns() const { return !windowList(root(), supportingCheck).empty(); }

    std::optional<qint32> focusedProcess() const
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // These are special values, not windows: no focus at all, or a focus that follows the
        // pointer from screen to screen. Neither names a process.
        if (focus == None || focus == PointerRoot)
            return std::nullopt;
        return pidOfWindow(focus);
    }

    // The top-level window (or frame) at a point of the root window.
    std::optional<qint32> processAt(QPoint point) const
    {
        int x = 0, y = 0;
        Window child = 0;
        // Translating from the root to the root leaves the point as it is; the call is made for
        // `child`, the mapped child of the root that contains the point. None means bare desktop.
        if (!XTranslateCoordinates(display, root(), root(), point.x(), point.y(), &x, &y, &child) || child == None)
            return std::nullopt;
        return pidOfTopLevel(child);
    }
};

XTestSyntheticInput::XTestSyntheticInput() = default;
XTestSyntheticInput::~XTestSyntheticInput() = default;

// The session type is looked at on each call, the connection made only once. A display that cannot
// be opened is not remembered, so the next call tries again; one without XTest is kept and refused
// each time.
InterfacePermission XTestSyntheticInput::permission()
{
    switch (DesktopSession::current().display()) {
    case DesktopSession::Display::wayland:
    case DesktopSession::Display::xwayland:
        return InterfacePermission::refused("La saisie simulée n’est pas disponible sous Wayland : ouvrez une "
                                              "session X11 pour cliquer, faire défiler ou envoyer des touches.");
    case DesktopSession::Display::none:
        return InterfacePermission::refused("Aucun affichage X11 : la saisie simulée n’est pas disponible.");
    case DesktopSession::Display::x11:
        break;
    }
    if (!m_connection) {
        auto connection = std::make_unique<Connection>();
        connection->display = XOpenDisplay(nullptr);
        if (!connection->display)
            return InterfacePermission::refused(
                "Impossible de joindre l’affichage X11 : la saisie simulée n’est pas disponible.");
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        connection->xtest = xtestFunctions.get();
        // The extension is queried only if the library loaded, as the function pointer comes from
        // that table.
        connection->hasXTest = connection->xtest && connection->xtest->XTestQueryExtension(
                                                        connection->display, &eventBase, &errorBase, &major, &minor);
        connection->wmPid = XInternAtom(connection->display, "_NET_WM_PID", False);
        connection->activeWindow = XInternAtom(connection->display, "_NET_ACTIVE_WINDOW", False);
        connection->clientList = XInternAtom(connection->display, "_NET_CLIENT_LIST_STACKING", False);
        connection->supportingCheck = XInternAtom(connection->display, "_NET_SUPPORTING_WM_CHECK", False);
        // Stored only when fully set up, so a non-null m_connection always has an open display.
        m_connection = std::move(connection);
    }
    if (!m_connection->hasXTest)
        return InterfacePermission::refused(
            "L’extension XTest de l’affichage est absente : la saisie simulée n’est pas disponible.");
    return InterfacePermission::granted();
}

// True means that the request was made, not that the window now has the focus: a window manager
// decides that in its own time, and `focusedProcess` shows the outcome.
bool XTestSyntheticInput::activate(qint32 pid)
{
    if (!permission().allowed)
        return false;
    QuietErrors quiet;
    Display *display = m_connection->display;
    const auto window = m_connection->frontWindowOf(pid);
    if (!window)
        return false;
    if (m_connection->windowManagerRuns()) {
        // Source 2: a request on the user's behalf, which window managers
        // honour over their focus-stealing prevention.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = *window;
        event.xclient.message_type = m_connection->activeWindow;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        // Goes to the root with the masks a window manager selects there; the window to activate
        // is named in the event.
        XSendEvent(display, m_connection->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // With no manager to act on a message, the window is raised and focused directly.
        // `frontWindowOf` returned a viewable window, as XSetInputFocus requires; should it vanish
        // meanwhile, the error is ignored.
        XRaiseWindow(display, *window);
        XSetInputFocus(display, *window, RevertToParent, CurrentTime);
    }
    XSync(display, False);
    return true;
}

std::optional<qint32> XTestSyntheticInput::focusedProcess()
{
    if (!permission().allowed)
        return std::nullopt;
    QuietErrors quiet;
    return m_connection->focusedProcess();
}

// This coroutine, `scroll` and `key` await nothing: the X requests run straight through on the
// calling thread, and the `Call` argument is not used.
QCoro::Task<SyntheticInput::Outcome> XTestSyntheticInput::click(qint32 pid, ScreenPoint point, Button button, Call)
{
    co_return clickNow(pid, point.pixel, button);
}

QCoro::Task<SyntheticInput::Outcome> XTestSyntheticInput::scroll(qint32 pid, int lines, Call)
{
    co_return scrollNow(pid, lines);
}

QCoro::Task<SyntheticInput::Outcome> XTestSyntheticInput::key(qint32 pid, Key key, Call)
{
    co_return keyNow(pid, key);
}

SyntheticInput::Outcome XTestSyntheticInput::clickNow(qint32 pid, QPoint point, Button button)
{
    if (!permission().allowed)
        return Outcome::unavailable;
    QuietErrors quiet;
    Display *display = m_connection->display;
    // Declared after `quiet` and therefore destroyed before it, so errors that arrive with the
    // ungrab's XSync are still ignored.
    ServerGrab grab(display);
    // Having the focus is not enough, as another program's window may cover the point. A window
    // without a known process never matches, so nothing is sent to it.
    if (m_connection->focusedProcess() != pid || m_connection->processAt(point) != pid)
        return Outcome::notFocused;
    // X numbers the left button 1 and the right one 3.
    const unsigned int number = button == Button::right ? 3 : 1;
    // The pointer moves first because a button press lands wherever it is. The -1 stands for the
    // screen it is already on.
    m_connection->xtest->XTestFakeMotionEvent(display, -1, point.x(), point.y(), CurrentTime);
    m_connection->xtest->XTestFakeButtonEvent(display, number, True, CurrentTime);
    // Each press needs its release, or the server would go on treating the button as held.
    m_connection->xtest->XTestFakeButtonEvent(display, number, False, CurrentTime);
    XSync(display, False);
    return Outcome::sent;
}

SyntheticInput::Outcome XTestSyntheticInput::scrollNow(qint32 pid, int lines)
{
    if (!permission().allowed)
        return Outcome::unavailable;
    QuietErrors quiet;
    Display *display = m_connection->display;
    ServerGrab grab(display);
    if (m_connection->focusedProcess() != pid)
        return Outcome::notFocused;
    // Comes after the focus check, so a request for zero lines still reports a target that lacks
    // the focus.
    if (lines == 0)
        return Outcome::sent;
    // The wheel goes to the window under the pointer: when that is not the
    // target's, the pointer is first put in the middle of its front window.
    Window rootReturn = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    XQueryPointer(display, m_connection->root(), &rootReturn, &child, &rootX, &rootY, &x, &y, &mask);
    if (m_connection->processAt(QPoint(rootX, rootY)) != pid) {
        const auto window = m_connection->frontWindowOf(pid);
        XWindowAttributes attributes;
        if (!window || !XGetWindowAttributes(display, *window, &attributes))
            return Outcome::notFocused;
        Window ignored = 0;
        int left = 0, top = 0;
        // The attributes give a position relative to the parent, often a frame, so the window's
        // corner is translated to root coordinates. With the corner at (100, 50) and a size of 800
        // x 600, the centre is (500, 350).
        XTranslateCoordinates(display, *window, m_connection->root(), 0, 0, &left, &top, &ignored);
        const QPoint centre(left + attributes.width / 2, top + attributes.height / 2);
        // The middle of the front window may still be covered by another program's window, which
        // would then receive the wheel.
        if (m_connection->processAt(centre) != pid)
            return Outcome::notFocused;
        m_connection->xtest->XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
    }
    // The X wheel is a pair of buttons, 4 for up and 5 for down, with one click per step: lines =
    // -3 sends three presses and releases of button 5.
    const unsigned int wheel = lines > 0 ? 4 : 5;
    for (int step = 0; step < std::abs(lines); ++step) {
        m_connection->xtest->XTestFakeButtonEvent(display, wheel, True, CurrentTime);
        m_connection->xtest->XTestFakeButtonEvent(display, wheel, False, CurrentTime);
    }
    XSync(display, False);
    return Outcome::sent;
}

SyntheticInput::Outcome XTestSyntheticInput::keyNow(qint32 pid, Key key)
{
    if (!permission().allowed)
        return Outcome::unavailable;
    QuietErrors quiet;
    Display *display = m_connection->display;
    // Looked up before the server is grabbed, since Xlib may first have to fetch the keyboard map.
    // Zero means that no key on this keyboard gives the symbol.
    const KeyCode code = XKeysymToKeycode(display, keySymOf(key));
    if (code == 0)
        return Outcome::failed;
    ServerGrab grab(display);
    // Only the focus is checked here: keys follow it wherever the pointer is.
    if (m_connection->focusedProcess() != pid)
        return Outcome::notFocused;
    m_connection->xtest->XTestFakeKeyEvent(display, code, True, CurrentTime);
    m_connection->xtest->XTestFakeKeyEvent(display, code, False, CurrentTime);
    // Returns once the server has processed both events, so `sent` speaks for the server and not
    // for the program's reaction.
    XSync(display, False);
    return Outcome::sent;
}
