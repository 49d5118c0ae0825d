#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QHash>
#include <QSet>

// What Qt's panel windows select, as two parts of the layer change it: a
// walk stops a window's structure notices until its steps settle, and a
// window painted from a background pixmap of ours stops its exposures.
// Each change is undone from what Qt itself selected.
class X11EventMasks {
public:
    explicit X11EventMasks(const X11Display &x) : m_x(x) {}

    // Stops the structure notices of a window that selects them.
    void quiet(quint32 window);
    // Gives them back; false when the window was not quieted.
    bool listen(quint32 window);
    // A window painted from its background needs no exposure events: the
    // server repaints it, and Qt learns it is on screen from its mapping.
    void hearExposures(quint32 window, bool hear);
    // The window is gone.
    void forget(quint32 window) { m_unheardExposures.remove(window); }

private:
    quint32 unheardExposures(quint32 window) const;

    const X11Display &m_x;
    // Qt's event mask of each window while its structure notices go unheard.
    QHash<quint32, quint32> m_quietMasks;
    QSet<quint32> m_unheardExposures;
};
