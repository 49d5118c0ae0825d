#include "Tavrel/companion/widgets/X11FullScreenCheck.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSize>

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <cstdlib>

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

bool X11FullScreenCheck::frontApplicationCoversScreen()
{
    // Asked every two seconds: the requests of each stage go out together and
    // their answers come back in one round trip, where one property at a time
    // cost a dozen. A window that vanished in between just answers nothing.
    xcb_connection_t *connection = m_x.connection;
    // The active window and the stacking list are read again only when the
    // root says they changed, and a window's process once.
    if (m_frontKnown && m_covers)
        return *m_covers;
    if (!m_frontKnown) {
        const auto rootProperty = [&](const char *name, Atom type) {
            return askProperty(connection, quint32(m_x.root), m_x.atom(name), type);
        };
        const xcb_get_property_cookie_t activeCookie = rootProperty("_NET_ACTIVE_WINDOW", XA_WINDOW);
        const xcb_get_property_cookie_t stackingCookie = rootProperty("_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        m_active = presenceCardinals(connection, activeCookie);
        m_stacking = presenceCardinals(connection, stackingCookie);
        m_frontKnown = true;
        for (auto known = m_windowPids.begin(); known != m_windowPids.end();)
            known = m_stacking.contains(known.key()) ? std::next(known) : m_windowPids.erase(known);
    }
    const QList<quint32> active = m_active;
    const QList<quint32> stacking = m_stacking;
    if (active.isEmpty() || active.first() == 0)
        return keep(false, {});

    // The active window is usually listed; one that is not is asked each time.
    const quint32 front = active.first();
    const bool frontListed = stacking.contains(front);
    QList<quint32> unknown;
    for (quint32 window : stacking)
        if (!m_windowPids.contains(window))
            unknown.append(window);
    if (!frontListed)
        unknown.append(front);
    QList<quint32> frontPid;
    if (!unknown.isEmpty()) {
        const Atom pidAtom = m_x.atom("_NET_WM_PID");
        QList<xcb_get_property_cookie_t> pidCookies;
        for (quint32 window : std::as_const(unknown))
            pidCookies.append(askProperty(connection, window, pidAtom, XA_CARDINAL));
        for (qsizetype index = 0; index < unknown.size(); ++index) {
            const QList<quint32> windowPid = presenceCardinals(connection, pidCookies.at(index));
            // A window may name its process later: one without is asked again.
            if (!frontListed && unknown.at(index) == front)
                frontPid = windowPid;
            else if (!windowPid.isEmpty())
                m_windowPids.insert(unknown.at(index), windowPid);
        }
    }
    const QList<quint32> pid = frontListed ? m_windowPids.value(front) : frontPid;
    QList<quint32> ours;
    for (quint32 window : stacking)
        if (!pid.isEmpty() && m_windowPids.value(window) == pid)
            ours.append(window);
    if (pid.isEmpty() || ours.isEmpty())
        return keep(false, {});

    struct Asked {
        xcb_get_property_cookie_t types;
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_get_property_cookie_t states;
    };
    const Atom typeAtom = m_x.atom("_NET_WM_WINDOW_TYPE");
    const Atom stateAtom = m_x.atom("_NET_WM_STATE");
    QList<Asked> asked;
    for (quint32 window : std::as_const(ours))
        asked.append({askProperty(connection, window, typeAtom, XA_ATOM), xcb_get_window_attributes(connection, window),
                      xcb_get_geometry(connection, window), askProperty(connection, window, stateAtom, XA_ATOM)});

    const quint32 normal = quint32(m_x.atom("_NET_WM_WINDOW_TYPE_NORMAL"));
    const quint32 fullScreen = quint32(m_x.atom("_NET_WM_STATE_FULLSCREEN"));
    QList<QSize> screenSizes;
    for (QScreen *screen : QGuiApplication::screens())
        screenSizes.append(screen->geometry().size() * screen->devicePixelRatio());
    bool covers = false;
    QHash<quint32, quint32> watched;
    // Every answer is collected, even after a match, so none is left waiting.
    for (qsizetype index = 0; index < asked.size(); ++index) {
        const Asked &window = asked.at(index);
        const QList<quint32> types = presenceCardinals(connection, window.types);
        xcb_generic_error_t *error = nullptr;
        xcb_get_window_attributes_reply_t *attributes =
            xcb_get_window_attributes_reply(connection, window.attributes, &error);
        free(error);
        error = nullptr;
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, window.geometry, &error);
        free(error);
        const QList<quint32> states = presenceCardinals(connection, window.states);
        const bool normalWindow = (types.isEmpty() || types.contains(normal)) && attributes;
        // A normal window not shown now may be shown later: it is watched too.
        if (normalWindow)
            watched.insert(ours.at(index), attributes->your_event_mask);
        const bool considered = normalWindow && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // Only a full-screen window counts: a maximised one leaves its frame
        // and the panels around it, so its frame extents are not added.
        if (considered && !covers) {
            covers = states.contains(fullScreen);
            for (const QSize &size : std::as_const(screenSizes))
                if (std::abs(geometry->width - size.width()) < 4 && std::abs(geometry->height - size.height()) < 4)
                    covers = true;
        }
        free(attributes);
        free(geometry);
    }
    return keep(covers, watched);
}

bool X11FullScreenCheck::keep(bool covers, const QHash<quint32, quint32> &windows)
{
    // Each change of event mask is checked and its answer dropped: a window
    // gone meanwhile makes no error for Qt to report.
    const auto select = [&](quint32 window, quint32 mask) {
        xcb_discard_reply(m_x.connection,
                          xcb_change_window_attributes_checked(m_x.connection, window, XCB_CW_EVENT_MASK, &mask).sequence);
    };
    for (auto selected = m_selected.begin(); selected != m_selected.end();) {
        if (windows.contains(selected.key())) {
            ++selected;
            continue;
        }
        select(selected.key(), selected.value());
        selected = m_selected.erase(selected);
    }
    m_watched.clear();
    for (auto window = windows.begin(); window != windows.end(); ++window) {
        m_watched.insert(window.key());
        // Windows of this process (Qt selects their notices) keep their mask.
        if (window.value() & XCB_EVENT_MASK_STRUCTURE_NOTIFY || m_selected.contains(window.key()))
            continue;
        m_selected.insert(window.key(), window.value());
        select(window.key(), window.value() | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    }
    m_x.flush();
    m_covers = covers;
    return covers;
}
