#pragma once

#include "Tavrel/computer/InterfaceContext.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/computer/ComputerToolResult.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QCoroTask>

// The screenshot action: brings the target application to the front,
// captures the main display and returns it as a PNG with a line that tells
// how image pixels map to display points. A read action; `state` must
// outlive the returned task.
namespace ScreenCaptureAction {

// The long side of the image handed to an engine, in pixels.
inline constexpr int maxImageSide = 2048;

QCoro::Task<ComputerToolResult> screenshot(InterfaceState &state, InterfaceContext context);

// The size of the image sent for a capture of `captured` pixels.
QSize engineSize(QSize captured);
// The capture made small enough for an engine, as PNG; empty when it cannot
// be encoded.
QByteArray encodeForEngine(const QImage &image);
// The coordinates line that follows the French sentence.
QString coordinatesLine(const QRectF &bounds, QSize imageSize);

} // namespace ScreenCaptureAction
