/*
 * Plays a display of given bounds and scale: a capture is a one-colour image of its pixel size, or
 * an error when a failure text is set.
 */
#include "Tavrel/platform/ScriptedScreenCapture.h"

#include "Tavrel/platform/BridgeError.h"

#include <cmath>

void ScriptedScreenCapture::setDisplay(QRectF bounds, qreal pixelRatio)
{
    m_bounds = bounds;
    m_pixelRatio = pixelRatio;
}

QPoint ScriptedScreenCapture::nativePoint(QPointF point)
{
    const QPointF native = m_bounds.topLeft() + (point - m_bounds.topLeft()) * m_pixelRatio;
    return QPoint(int(std::floor(native.x())), int(std::floor(native.y())));
}

QCoro::Task<QImage> ScriptedScreenCapture::capture(Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!m_failure.isEmpty())
        throw BridgeError(m_failure);
    ++m_captures;
    // Bounds of 1440 by 900 at ratio 1.5 give an image of 2160 by 1350.
    QImage image(int(std::round(m_bounds.width() * m_pixelRatio)), int(std::round(m_bounds.height() * m_pixelRatio)),
                 QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    co_return image;
}
