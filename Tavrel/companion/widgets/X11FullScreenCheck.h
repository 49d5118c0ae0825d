#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QHash>
#include <QList>

// Whether a normal window of the front application (the _NET_WM_PID of
// _NET_ACTIVE_WINDOW, its windows those of _NET_CLIENT_LIST_STACKING) is full
// screen: in _NET_WM_STATE_FULLSCREEN, or its client area alone a screen's
// size.
class X11FullScreenCheck {
public:
    explicit X11FullScreenCheck(const X11Display &x) : m_x(x) {}

    bool frontApplicationCoversScreen();
    // The root's active window or stacking list changed.
    void forgetFront() { m_frontKnown = false; }

private:
    const X11Display &m_x;
    // What the check last read: the active window, the stacking list (both
    // valid until the root's properties change) and the process of each
    // listed window.
    bool m_frontKnown = false;
    QList<quint32> m_active;
    QList<quint32> m_stacking;
    QHash<quint32, QList<quint32>> m_windowPids;
};
