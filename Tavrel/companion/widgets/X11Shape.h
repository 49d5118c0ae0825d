#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QByteArray>
#include <QHash>

#include <optional>

class QRegion;
class QWidget;

// A panel's input and window shapes, by the SHAPE extension. Without a
// compositing manager (no owner of _NET_WM_CM_S<n>) translucency shows
// black, so the window itself is cut too.
// The pet's shapes come round with its frames: each is made once into a
// server-side region (XFIXES), and a change of frame names the region
// instead of sending its rectangles again. Whether a compositing manager
// runs is asked once, then followed by the server's notices of its
// selection, never polled.
class X11Shape {
public:
    explicit X11Shape(const X11Display &x) : m_x(x) {}

    void setInputRegion(QWidget *panel, const QRegion &region);
    void setShape(QWidget *panel, const QRegion &region);
    // Takes the server's notice of a change of a selection's owner; true
    // when it was the compositing manager's (the notice is then used up).
    bool selectionChanged(const xcb_generic_event_t *event);
    // Frees the regions kept on the server.
    void dropAll();

private:
    enum Kind : quint8 { bounding = 0, input = 2 };
    struct Kept {
        quint32 region = 0;
        quint64 used = 0;
    };
    static constexpr int keptRegions = 64;

    bool compositing();
    // The XFIXES extension, version 2 or later, for this connection (asked once).
    bool regions();
    // Sets the `kind` shape of `window` to the device rectangles `rectangles`.
    void apply(quint32 window, Kind kind, const QByteArray &rectangles);
    quint32 regionFor(const QByteArray &rectangles);
    void destroyRegion(quint32 region);

    const X11Display &m_x;
    std::optional<bool> m_regions;
    quint8 m_xfixesEvents = 0;
    QHash<QByteArray, Kept> m_kept;
    quint64 m_uses = 0;
    // The compositing manager's presence once asked; the selection's
    // notices keep it up to date.
    std::optional<bool> m_compositing;
    quint32 m_compositingAtom = 0;
};
