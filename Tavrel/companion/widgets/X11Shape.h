#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QElapsedTimer>

class QRegion;
class QWidget;

// A panel's input and window shapes, by the SHAPE extension. Without a
// compositing manager (no owner of _NET_WM_CM_S<n>) translucency shows
// black, so the window itself is cut too.
class X11Shape {
public:
    explicit X11Shape(const X11Display &x) : m_x(x) {}

    void setInputRegion(QWidget *panel, const QRegion &region);
    void setShape(QWidget *panel, const QRegion &region);

private:
    bool compositing();

    const X11Display &m_x;
    // The last answer of compositing() and when it was asked.
    bool m_compositing = false;
    QElapsedTimer m_compositingChecked;
};
