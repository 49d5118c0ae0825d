#pragma once

#include "Tavrel/platform/ScreenCapture.h"

// The primary screen of the application's X11 connection, grabbed from the
// root window. Needs a QGuiApplication on the "xcb" platform; anything else
// (Wayland, no display, the windowless scheduler) is refused with the
// reason.
class QtScreenCapture : public ScreenCapture {
public:
    InterfacePermission permission() override;
    std::optional<QRectF> mainDisplayBounds() override;
    QPoint nativePoint(QPointF point) override;
    QCoro::Task<QImage> capture(Cancellation::Token token) override;
};
