/*
 * Holds one key combination as a passive grab on the X server and reports its presses through a
 * queued `activated` signal. `grab` turns the Qt key into a keycode and a modifier mask, and
 * records them with the window once the server has accepted every variant. The event filter
 * compares incoming presses with these fields and `release` uses them to undo the grab; a zero
 * m_keycode means that nothing is held. The grab is made on Qt's own connection because its
 * presses are delivered to the client that made it, where the filter sees them.
 */
#include "Tavrel/platform/X11GlobalHotKey.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <optional>

#include <xcb/xcb.h>

// Xlib only for the key map; its macros stay in this file.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

constexpr quint16 lockMask = XCB_MOD_MASK_LOCK;
constexpr quint16 numLockMask = XCB_MOD_MASK_2;
// The server matches a grab's modifiers exactly, so a plain Ctrl+K grab would stay silent with
// Caps Lock on. These are the four on/off combinations of the two locks.
const quint16 ignoredVariants[] = {0, lockMask, numLockMask, lockMask | numLockMask};

struct X11 {
    xcb_connection_t *connection = nullptr;
    Display *display = nullptr;
    xcb_window_t root = 0;
};

// Gives nothing unless Qt runs on X11. The connection and display remain Qt's and must not be
// closed; the root is that of the first screen.
std::optional<X11> x11()
{
    auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *application = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!application || !application->connection() || !application->display())
        return std::nullopt;
    X11 session;
    session.connection = application->connection();
    session.display = application->display();
    const xcb_setup_t *setup = xcb_get_setup(session.connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem)
        return std::nullopt;
    session.root = screens.data->root;
    return session;
}

// The X key symbol of a Qt key: letters, digits, space, function keys and a
// few named keys.
KeySym keySymbol(int key)
{
    // Both ranges run in the same order, so the offset carries over: Key_C is Key_A + 2 and gives
    // XK_c. The lowercase symbol names the key itself; Shift travels in the modifier mask.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return KeySym(XK_a + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return KeySym(XK_0 + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return KeySym(XK_F1 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Space:
        return XK_space;
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Tab:
        return XK_Tab;
    case Qt::Key_Period:
        return XK_period;
    case Qt::Key_Comma:
        return XK_comma;
    case Qt::Key_Slash:
        return XK_slash;
    default:
        return NoSymbol;
    }
}

// Takes Alt as Mod1 and Meta as Mod4, the usual X layout. Other Qt modifiers, such as the keypad
// one, are dropped.
quint16 modifierMask(Qt::KeyboardModifiers modifiers)
{
    quint16 mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

} // namespace

// Sees the native events Qt reads from its connection. It refers to its owner, whose destructor
// takes it out of the application before it is destroyed.
class X11GlobalHotKey::Filter : public QAbstractNativeEventFilter {
public:
    explicit Filter(X11GlobalHotKey &owner) : m_owner(owner) {}

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit only flags an event made with SendEvent; the type is in the other seven.
        if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
            return false;
        const auto *press = static_cast<const xcb_key_press_event_t *>(message);
        // Without the lock bits every grabbed variant compares equal to m_modifiers: Ctrl with
        // Caps Lock arrives as 0x06 and becomes 0x04.
        const quint16 state = press->state & ~(lockMask | numLockMask);
        if (!m_owner.m_keycode || press->detail != m_owner.m_keycode || state != m_owner.m_modifiers)
            return false;
        m_owner.pressed(press->detail, press->state, press->time);
        // Returning true ends the event here, so Qt does not also deliver it as an ordinary key
        // press.
        return true;
    }

private:
    X11GlobalHotKey &m_owner;
};

X11GlobalHotKey::X11GlobalHotKey(QObject *parent) : GlobalHotKey(parent) {}

X11GlobalHotKey::~X11GlobalHotKey()
{
    // The grab is undone first, while its fields are still set. The filter must then leave the
    // application before its memory goes, unless the application has already ended.
    release();
    if (m_filter && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(m_filter.get());
}

GlobalHotKey::Outcome X11GlobalHotKey::grab(const QKeySequence &key)
{
    // The earlier key is let go before anything is checked, so after a failed call no key is held,
    // not even the old one.
    release();
    const std::optional<X11> session = x11();
    if (!session || !acceptable(key))
        return Outcome::unavailable;
    const QKeyCombination combination = key[0];
    const KeySym symbol = keySymbol(combination.key());
    if (symbol == NoSymbol)
        return Outcome::unavailable;
    // Zero means that no key of the current keyboard map produces the symbol.
    const KeyCode code = XKeysymToKeycode(session->display, symbol);
    if (!code)
        return Outcome::unavailable;
    const quint16 modifiers = modifierMask(combination.keyboardModifiers());
    const xcb_window_t window = m_grabWindow.value_or(session->root);

    std::optional<quint8> failure;
    for (quint16 variant : ignoredVariants) {
        const xcb_void_cookie_t cookie =
            xcb_grab_key_checked(session->connection, 1, window, quint16(modifiers | variant), code,
                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // Waits for the server's answer to this request, so a refusal is known here instead of
        // turning up later among the events.
        if (xcb_generic_error_t *error = xcb_request_check(session->connection, cookie)) {
            failure = error->error_code;
            free(error);
            break;
        }
    }
    if (failure) {
        // Whatever failed, no variant stays grabbed: a key that works only
        // with Caps Lock on would be a key that seems broken.
        // Waiting for the last ungrab's check makes the server apply them all
        // before the refusal is reported: another program may take the key next.
        xcb_void_cookie_t last{};
        // All four are ungrabbed although some may never have been grabbed: the server ignores an
        // ungrab without a matching grab.
        for (quint16 variant : ignoredVariants)
            last = xcb_ungrab_key_checked(session->connection, code, window, quint16(modifiers | variant));
        if (xcb_generic_error_t *error = xcb_request_check(session->connection, last))
            free(error);
        return *failure == XCB_ACCESS ? Outcome::taken : Outcome::unavailable;
    }
    // Recorded only now that all four variants are held, as `isGrabbed` and the filter go by
    // m_keycode. The window is kept because `release` must name the one used here.
    m_keycode = code;
    m_modifiers = modifiers;
    m_window = window;
    // Installed once and left in place by `release`: with m_keycode at zero it lets every event
    // pass.
    if (!m_filter) {
        m_filter = std::make_unique<Filter>(*this);
        QCoreApplication::instance()->installNativeEventFilter(m_filter.get());
    }
    xcb_flush(session->connection);
    return Outcome::grabbed;
}

void X11GlobalHotKey::release()
{
    if (!m_keycode)
        return;
    if (const std::optional<X11> session = x11()) {
        for (quint16 variant : ignoredVariants)
            xcb_ungrab_key(session->connection, m_keycode, m_window, quint16(m_modifiers | variant));
        xcb_flush(session->connection);
    }
    m_keycode = 0;
    m_modifiers = 0;
}

// The time is copied because the event is gone when the queued call runs. With this object as the
// context, the call is dropped if the object is destroyed first.
void X11GlobalHotKey::pressed(quint8, quint16, quint32 time)
{
    // Queued: the panel must not open from inside Qt's event dispatch.
    QMetaObject::invokeMethod(
        this, [this, time] { Q_EMIT activated(time); }, Qt::QueuedConnection);
}
