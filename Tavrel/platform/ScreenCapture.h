#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/InterfacePermission.h"

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRectF>

#include <QCoroTask>

#include <memory>
#include <optional>

// Capture of the main display. Coordinates are display points: the
// application's logical coordinates, whose origin is the top-left corner of
// the main display; on a scaled display a point covers several pixels.
// Main thread only.
class ScreenCapture {
public:
    virtual ~ScreenCapture();

    // The process-wide service, chosen once from the desktop session: QScreen
    // on X11, the desktop portal in a Wayland session, unless a test
    // installed another.
    static ScreenCapture &shared();
    static void setShared(std::shared_ptr<ScreenCapture> capture);

    virtual InterfacePermission permission() = 0;
    // The refusal of a capture that the settings can allow (the desktop not
    // asked yet).
    static InterfacePermission notYetAllowed();
    // The main display in display points; nothing without one.
    virtual std::optional<QRectF> mainDisplayBounds() = 0;
    // A point in display points as a pixel of the display server, for
    // synthetic input.
    virtual QPoint nativePoint(QPointF point) = 0;
    // The whole main display at its full pixel resolution; throws
    // BridgeError when it cannot be captured, CancellationError when `token`
    // is cancelled first.
    virtual QCoro::Task<QImage> capture(Cancellation::Token token) = 0;

    // Whether the permission can be given by asking the desktop (a dialog
    // of its own) rather than only reported.
    virtual bool canRequestPermission() { return false; }
    // Asks the desktop once; permission() tells the outcome. Throws
    // BridgeError with the desktop's refusal.
    virtual QCoro::Task<void> requestPermission(Cancellation::Token token);
};
