/*
 * Keeps a window out of the X11 taskbar and pager by watching its events. keepOut hangs an event
 * filter on the widget, which owns it. At a Show the filter merges two skip states into the
 * window's _NET_WM_STATE property, and at the first exposure after that it sends the same states
 * to the root window as a request. Where Qt offers no X11 connection, keepOut returns without
 * doing anything.
 */
#include "Tavrel/platform/widgets/TaskbarPresence.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// Waits for the server's answer, one round trip per name. The 0 asks the server to create the name
// if it is unknown; a failed request gives XCB_ATOM_NONE. The reply is malloc'ed by xcb, hence
// std::free.
xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(qstrlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return found;
}

// The states are written at each show by both ways a window manager
// hears them: as the property it reads when it takes the window in, and,
// once the window is on screen, as a request. A hide and a show in quick
// succession may reach the manager after it dropped the property.
class Absence : public QObject {
public:
    Absence(QWidget *window, xcb_connection_t *connection)
        : QObject(window), m_window(window), m_connection(connection), m_state(atom(connection, "_NET_WM_STATE")),
          m_skipTaskbar(atom(connection, "_NET_WM_STATE_SKIP_TASKBAR")),
          m_skipPager(atom(connection, "_NET_WM_STATE_SKIP_PAGER"))
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show && m_window->windowHandle()) {
            // Before Qt maps the window: Qt keeps the states it finds.
            writeProperty();
            // Arms one request for this show; the exposure that follows uses it up.
            m_asked = false;
            // Qt may give the widget a new QWindow, so the filter follows the current one.
            if (m_handle != m_window->windowHandle()) {
                m_handle = m_window->windowHandle();
                m_handle->installEventFilter(this);
            }
        } else if (watched == m_handle && event->type() == QEvent::Expose && !m_asked && m_handle->isExposed()) {
            // Exposures repeat while the window stays up, for instance when it is uncovered; only
            // the first after a show sends the request.
            m_asked = true;
            ask();
        }
        // Both objects are only observed: their events go on as usual.
        return false;
    }

private:
    xcb_window_t window() const { return xcb_window_t(m_window->winId()); }

    void writeProperty()
    {
        // The write below replaces the whole property, so the states already there are read first
        // and kept. One foreign state becomes three entries; a list that already has both skip
        // states is written back unchanged.
        QList<xcb_atom_t> states;
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window(), m_state, XCB_ATOM_ATOM, 0, 1024), nullptr);
        if (reply && reply->format == 32 && reply->type == XCB_ATOM_ATOM) {
            const auto *items = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
            // The length is in bytes: 12 bytes are 3 atoms.
            states = QList<xcb_atom_t>(items, items + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        for (xcb_atom_t wanted : {m_skipTaskbar, m_skipPager})
            if (!states.contains(wanted))
                states.append(wanted);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window(), m_state, XCB_ATOM_ATOM, 32,
                            uint32_t(states.size()), states.constData());
        xcb_flush(m_connection);
    }

    void ask()
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window();
        message.type = m_state;
        message.data.data32[0] = 1; // add
        message.data.data32[1] = m_skipTaskbar;
        message.data.data32[2] = m_skipPager;
        message.data.data32[3] = 1; // from an application
        // Requests about a window's state go to the root window, where the window manager listens
        // through the substructure masks.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_send_event(m_connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(m_connection);
    }

    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
    xcb_connection_t *m_connection;
    xcb_atom_t m_state;
    xcb_atom_t m_skipTaskbar;
    xcb_atom_t m_skipPager;
    // True at first, so an exposure before any Show sends nothing.
    bool m_asked = true;
};

} // namespace

namespace TaskbarPresence {

void keepOut(QWidget *window)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || window->findChild<Absence *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    new Absence(window, x11->connection());
}

} // namespace TaskbarPresence
