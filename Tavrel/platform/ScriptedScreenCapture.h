#pragma once

#include "Tavrel/platform/ScreenCapture.h"

#include <QString>

// A main display of a size chosen by the test, whose capture is a filled
// image (or a failure).
class ScriptedScreenCapture : public ScreenCapture {
public:
    void setPermission(InterfacePermission permission) { m_permission = permission; }
    // Bounds in points and how many pixels make one point.
    void setDisplay(QRectF bounds, qreal pixelRatio);
    // The next captures fail with this message; empty to succeed again.
    void setFailure(QString message) { m_failure = std::move(message); }
    int captureCount() const { return m_captures; }

    InterfacePermission permission() override { return m_permission; }
    std::optional<QRectF> mainDisplayBounds() override { return m_bounds; }
    QPoint nativePoint(QPointF point) override;
    QCoro::Task<QImage> capture(Cancellation::Token token) override;

private:
    InterfacePermission m_permission = InterfacePermission::granted();
    QRectF m_bounds{0, 0, 1280, 800};
    qreal m_pixelRatio = 1;
    QString m_failure;
    int m_captures = 0;
};
