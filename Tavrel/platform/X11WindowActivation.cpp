/*
 * Brings a window forward by talking to the window manager through xcb, and can read the X
 * server's clock. `activate` uses Qt's connection: it stores the token as the window's startup id,
 * sends an activation request when the token carries a time, and then announces the end of the
 * launch. Qt's own request is used when there is no time, token or connection. `serverTime` works
 * on a short-lived connection of its own, so its window and events stay apart from Qt's.
 */
#include "Tavrel/platform/X11WindowActivation.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>
#include <xcb/xcb.h>

namespace {

// Each call waits for a server round trip. The atom is created when it does not exist yet, so
// XCB_ATOM_NONE only means that the request failed. xcb allocates the reply with malloc, hence
// free as the deleter.
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, quint16(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : XCB_ATOM_NONE;
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem ? screens.data->root : XCB_WINDOW_NONE;
}

// The startup-notification protocol's "remove" message, in 20-byte pieces:
// ends the busy cursor of the launch whose id it names.
void sendStartupRemove(xcb_connection_t *connection, xcb_window_t window, const QByteArray &id)
{
    const xcb_window_t root = rootOf(connection);
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    if (!root || !begin || !more)
        return;
    QByteArray escaped;
    // The id is sent between quotes, so a quote or backslash inside it gets a backslash in front:
    // a"b goes out as a\"b.
    for (const char c : id) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    // The zero byte is sent as part of the message: it tells the receiver, which joins the pieces,
    // where the text ends.
    const QByteArray message = "remove: ID=\"" + escaped + "\"" + QByteArray(1, '\0');
    // An id of 30 plain characters makes 12 + 30 + 1 + 1 = 44 bytes, sent as pieces of 20, 20 and
    // 4. Only the first has the "begin" type, and the zeroed event pads the last.
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset,
                    size_t(qMin<qsizetype>(20, message.size() - offset)));
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char *>(&event));
    }
}

} // namespace

void X11WindowActivation::activate(QWindow *window, const QString &token)
{
    if (!window)
        return;
    auto *application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = application ? application->connection() : nullptr;
    if (!connection || token.isEmpty()) {
        window->requestActivate();
        return;
    }
    // winId() creates the native window if there is none yet, so the id is valid even before the
    // window is first shown.
    const xcb_window_t id = xcb_window_t(window->winId());
    const QByteArray startupId = token.toUtf8();
    // Read by the window manager when it changes on a mapped window.
    const xcb_atom_t startupProperty = atom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    if (startupProperty && utf8)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupProperty, utf8, 8, quint32(startupId.size()),
                            startupId.constData());
    const std::optional<quint32> time = timeOf(token);
    if (time) {
        const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
        const xcb_window_t root = rootOf(connection);
        if (active && root) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = id;
            event.type = active;
            event.data.data32[0] = 1; // an application's request
            event.data.data32[1] = *time;
            event.data.data32[2] = XCB_WINDOW_NONE;
            // Addressed to the root with the substructure masks because that is where a window
            // manager listens; the window meant is named inside the event.
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char *>(&event));
        }
    }
    // The server handles a connection's requests in order, so the startup id and the activation
    // request come before the notice that the launch is over.
    sendStartupRemove(connection, id, startupId);
    // The requests may still sit in xcb's buffer; without this they could wait until something
    // else is sent.
    xcb_flush(connection);
    // A token the window manager may not know (it made none for X11
    // clients): Qt's own request too, which a manager that already
    // activated the window takes as done.
    if (!time)
        window->requestActivate();
}

// Takes the time from the server because X event times count on the server's own clock, which
// cannot be compared with the local wall clock.
std::optional<quint32> X11WindowActivation::serverTime(const QByteArray &display, int timeoutMs)
{
    const QByteArray name = display.isEmpty() ? qgetenv("DISPLAY") : display;
    if (name.isEmpty())
        return std::nullopt;
    xcb_connection_t *connection = xcb_connect(name.constData(), nullptr);
    // xcb_connect returns an object even when it fails, and that one must be disconnected too, so
    // the guard comes before the error check.
    const auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
    if (xcb_connection_has_error(connection))
        return std::nullopt;
    const xcb_window_t root = rootOf(connection);
    if (!root)
        return std::nullopt;
    // The time of a property change on a window of our own is the server's now.
    const xcb_window_t window = xcb_generate_id(connection);
    const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // An input-only window that is never mapped, so nothing appears on screen. The event mask is
    // set at creation so that the change made next is reported.
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const char name8[] = "WM_NAME";
    // Appends zero bytes: no character of name8 is sent and the property stays empty, yet the
    // server still reports a change, stamped with its time.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, name8);
    xcb_flush(connection);
    const QDeadlineTimer deadline(timeoutMs);
    std::optional<quint32> time;
    while (!time && !deadline.hasExpired()) {
        xcb_generic_event_t *event = xcb_poll_for_event(connection);
        if (!event) {
            // A null event means either that nothing has arrived yet or that the connection broke;
            // only the first is worth waiting for.
            if (xcb_connection_has_error(connection))
                break;
            pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
            // Waits for at most the time left, but at least 1 ms. The result is not needed, as the
            // loop looks at both the queue and the deadline again.
            poll(&descriptor, 1, int(qMax<qint64>(1, deadline.remainingTime())));
            continue;
        }
        if ((event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY) {
            const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (notify->window == window)
                time = notify->time;
        }
        // xcb hands over each event in malloc'ed memory; the time was copied out above.
        std::free(event);
    }
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    return time;
}
