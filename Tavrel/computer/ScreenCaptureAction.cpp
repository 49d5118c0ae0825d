/*
 * Takes one screenshot for an engine: permission, approval, target brought to the front, capture,
 * then encoding as PNG. The text and the image are prepared separately, and both get their size
 * from engineSize(), so the scale announced to the engine fits the pixels it receives. The target
 * comes from the shared state, and the capture's date goes back there for screenshotFresh().
 */
#include "Tavrel/computer/ScreenCaptureAction.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/ScreenCapture.h"
#include "Tavrel/platform/SyntheticInput.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QBuffer>
#include <QLocale>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>

namespace ScreenCaptureAction {
namespace {

// At least one decimal: 0 is "0.0".
QString points(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Text with an exponent stays as it is: 1e+21 followed by ".0" would no longer be a number.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

QImage scaledForEngine(const QImage &image)
{
    const QSize size = engineSize(image.size());
    if (size == image.size())
        return image;
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

QSize engineSize(QSize captured)
{
    if (std::max(captured.width(), captured.height()) <= maxImageSide)
        return captured;
    // The long side becomes 2048 and the other follows: 2880x1800 gives 2048x1280. Smaller
    // captures have returned above and are not enlarged.
    return captured.scaled(maxImageSide, maxImageSide, Qt::KeepAspectRatio);
}

QByteArray encodeForEngine(const QImage &image)
{
    if (image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!scaledForEngine(image).save(&buffer, "PNG"))
        return {};
    return png;
}

QString coordinatesLine(const QRectF &bounds, QSize imageSize)
{
    // Uses the size of the image sent, not of the capture: 2048 pixels for a display 1440 points
    // wide give 1.4222. A display without width counts as 1.
    const double scale = bounds.width() > 0 ? imageSize.width() / bounds.width() : 1.0;
    QString scaleText = QString::number(scale, 'f', 4);
    // Drops trailing zeros but keeps one decimal: 1.5000 becomes 1.5 and 2.0000 becomes 2.0.
    while (scaleText.endsWith(u'0') && !scaleText.endsWith(QLatin1String(".0")))
        scaleText.chop(1);
    return QStringLiteral(" Coordinates in display points: origin (%1,%2), size %3x%4. Image pixels %5x%6. "
                          "Scale: 1 display point = %7 image pixels.")
        .arg(points(bounds.x()), points(bounds.y()), points(bounds.width()), points(bounds.height()))
        .arg(imageSize.width())
        .arg(imageSize.height())
        .arg(scaleText);
}

QCoro::Task<ComputerToolResult> screenshot(InterfaceState &state, InterfaceContext context)
{
    ScreenCapture &screen = ScreenCapture::shared();
    const InterfacePermission permission = screen.permission();
    if (!permission.allowed)
        throw BridgeError(permission.reason());
    const QString details =
        L("La capture de l’écran principal sera transmise à %@ si ce moteur accepte les images.", context.provider);
    // Named: g++ 12 leaks a task written inside co_await in a condition.
    auto approvalTask = context.approve(ComputerAction::screenshot, L("Capturer l’écran"), details, std::nullopt);
    const bool approved = co_await std::move(approvalTask);
    if (!approved)
        throw CancellationError();
    if (!state.targetPID)
        throw BridgeError(L("Veuillez relire la fenêtre avant d’agir."));

    const qint32 pid = *state.targetPID;
    SyntheticInput &input = SyntheticInput::shared();
    // Activation is optional: when the process is gone or input is not permitted, the capture goes
    // ahead with whatever is in front.
    if (AccessibilityTree::processRuns(pid) && input.permission().allowed)
        input.activate(pid);
    // Awaited even when nothing was activated, because it also stops the action on a cancellation
    // or the privacy lock.
    co_await context.settle();

    const auto bounds = screen.mainDisplayBounds();
    if (!bounds)
        throw BridgeError(L("Capture indisponible."));
    auto captureTask = screen.capture(context.cancellation);
    const QImage image = co_await std::move(captureTask);
    // Dated before the encoding, so the time spent on it counts against the 90 seconds during
    // which the screenshot may be acted on.
    state.lastScreenshot = context.currentDate();
    // A portal's capture learns the display's place from its stream.
    const QRectF captured = screen.mainDisplayBounds().value_or(*bounds);
    const QString text =
        L("Capture de l’écran principal effectuée.") + coordinatesLine(captured, engineSize(image.size()));

    // Scaling and encoding a large display takes a noticeable moment: kept
    // off the main thread.
    QFuture<QByteArray> encoding = QtConcurrent::run(&BackgroundPool::shared(), encodeForEngine, image);
    const QByteArray png = co_await encoding;
    // A null capture ends here too, since encodeForEngine() returns no bytes for it.
    if (png.isEmpty())
        throw BridgeError(L("Capture indisponible."));
    ComputerToolResult result;
    result.text = text;
    result.image = png;
    co_return result;
}

} // namespace ScreenCaptureAction
