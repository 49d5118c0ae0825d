#pragma once

#include "Tavrel/platform/InterfacePermission.h"

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>

#include <memory>
#include <optional>

// Capture of the main display. Coordinates are display points: the
// application's logical coordinates, whose origin is the top-left corner of
// the main display; on a scaled display a point covers several pixels.
// Main thread only.
class ScreenCapture {
public:
    virtual ~ScreenCapture();

    // The process-wide service: QScreen on X11 unless a test installed another.
    static ScreenCapture &shared();
    static void setShared(std::shared_ptr<ScreenCapture> capture);

    virtual InterfacePermission permission() = 0;
    // The main display in display points; nothing without one.
    virtual std::optional<QRectF> mainDisplayBounds() = 0;
    // A point in display points as a pixel of the display server, for
    // synthetic input.
    virtual QPoint nativePoint(QPointF point) = 0;
    // The whole main display at its full pixel resolution; throws
    // BridgeError when it cannot be captured.
    virtual QImage capture() = 0;
};
