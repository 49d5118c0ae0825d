#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <optional>
#include <utility>

// Whether a normal window of the front application (the _NET_WM_PID of
// _NET_ACTIVE_WINDOW, its windows those of _NET_CLIENT_LIST_STACKING) is full
// screen: in _NET_WM_STATE_FULLSCREEN, or its client area alone a screen's
// size. The answer is kept until something it was read from changes: the
// root's properties, the screens, or the structure of one of the front
// application's windows (moved, resized, mapped, unmapped or gone), whose
// notices the check asks for. A full screen window is sized to its screen,
// so going full screen or leaving it is such a change.
class X11FullScreenCheck {
public:
    explicit X11FullScreenCheck(const X11Display &x) : m_x(x) {}

    bool frontApplicationCoversScreen();
    // The root's active window or stacking list, or the screens, changed.
    // True when an answer was kept: whoever asked may look again.
    bool forgetFront()
    {
        m_frontKnown = false;
        return std::exchange(m_covers, std::nullopt).has_value();
    }
    // A structure notice of `window`; true when it ended a kept answer.
    bool windowChanged(quint32 window)
    {
        return m_watched.contains(window) && std::exchange(m_covers, std::nullopt).has_value();
    }

private:
    // Keeps `covers` as the answer and watches `windows` (with what this
    // connection selects on each) for changes.
    bool keep(bool covers, const QHash<quint32, quint32> &windows);

    const X11Display &m_x;
    // What the check last read: the active window, the stacking list (both
    // valid until the root's properties change) and the process of each
    // listed window.
    bool m_frontKnown = false;
    QList<quint32> m_active;
    QList<quint32> m_stacking;
    QHash<quint32, QList<quint32>> m_windowPids;
    // The last answer, while nothing it was read from changed.
    std::optional<bool> m_covers;
    // The windows whose structure notices end that answer, and what this
    // connection selected on each before it asked for them (only windows
    // that lacked them: they are given back when no longer watched).
    QSet<quint32> m_watched;
    QHash<quint32, quint32> m_selected;
};
