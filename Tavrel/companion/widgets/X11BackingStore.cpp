/*
 * Asks the X server to keep the contents of the application's opaque top-level windows, or to
 * stop. The constructor looks up the root's screen in the connection setup; when that screen does
 * not offer backing store, later calls send nothing. keepAll() and releaseAll() go through one
 * loop over Qt's windows, while mapped() sets the attribute for a single window.
 */
#include "Tavrel/companion/widgets/X11BackingStore.h"

#include <QGuiApplication>
#include <QWindow>

namespace {

// A top-level window of ours that is opaque and lasts (no menu or tooltip).
bool kept(const QWindow *window)
{
    // The handle comes first: winId() on a window without one would create it.
    return window->handle() && (window->type() == Qt::Window || window->type() == Qt::Dialog) &&
           !window->format().hasAlpha();
}

} // namespace

X11BackingStore::X11BackingStore(const X11Display &x) : m_x(x)
{
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_x.connection));
    for (xcb_screen_iterator_t it = screens; it.rem; xcb_screen_next(&it))
        if (it.data->root == m_x.root)
            m_offered = it.data->backing_stores != XCB_BACKING_STORE_NOT_USEFUL;
}

void X11BackingStore::keepAll() const
{
    askAll(XCB_BACKING_STORE_WHEN_MAPPED);
}

void X11BackingStore::releaseAll() const
{
    askAll(XCB_BACKING_STORE_NOT_USEFUL);
}

void X11BackingStore::askAll(quint32 value) const
{
    if (!m_offered)
        return;
    bool asked = false;
    for (const QWindow *window : QGuiApplication::topLevelWindows())
        if (kept(window)) {
            xcb_change_window_attributes(m_x.connection, xcb_window_t(window->winId()), XCB_CW_BACKING_STORE, &value);
            asked = true;
        }
    if (asked)
        xcb_flush(m_x.connection);
}

void X11BackingStore::mapped(quint32 window) const
{
    if (!m_offered)
        return;
    // Windows of other clients match nothing here and are left alone.
    for (const QWindow *candidate : QGuiApplication::topLevelWindows())
        if (kept(candidate) && quint32(candidate->winId()) == window) {
            const quint32 value = XCB_BACKING_STORE_WHEN_MAPPED;
            xcb_change_window_attributes(m_x.connection, window, XCB_CW_BACKING_STORE, &value);
            xcb_flush(m_x.connection);
            return;
        }
}
