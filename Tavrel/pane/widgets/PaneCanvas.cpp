#include "Tavrel/pane/widgets/PaneCanvas.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRadialGradient>

namespace {

// A blurred ellipse: a radial gradient stretched to the ellipse, full
// colour inside and fading out over the blur radius beyond its edge.
void drawGlow(QPainter &painter, QPointF centre, QSizeF size, qreal blur, QColor color, qreal opacity)
{
    const qreal rx = size.width() / 2 + blur;
    const qreal ry = size.height() / 2 + blur;
    if (rx <= 0 || ry <= 0)
        return;
    painter.save();
    painter.translate(centre);
    painter.scale(1.0, ry / rx);
    QRadialGradient gradient(QPointF(0, 0), rx);
    const qreal inner = qBound(0.0, (size.width() / 2 - blur) / rx, 1.0);
    QColor full = color;
    full.setAlphaF(float(opacity));
    QColor none = color;
    none.setAlphaF(0);
    gradient.setColorAt(0, full);
    gradient.setColorAt(inner, full);
    gradient.setColorAt(1, none);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), rx, rx);
    painter.restore();
}

QPixmap render(QSize size, qreal ratio, TavrelColorScheme scheme)
{
    QPixmap canvas(size * ratio);
    canvas.setDevicePixelRatio(ratio);
    canvas.fill(TavrelPalette::canvas(scheme));
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width();
    const qreal h = size.height();
    const auto [blue, purple] = PaneCanvas::opacities(scheme);
    drawGlow(painter, QPointF(w / 2 - 0.2 * w, h / 2 - 0.15 * h), QSizeF(0.75 * w, 0.7 * h), 100, QColor(0, 122, 255),
             blue);
    drawGlow(painter, QPointF(w / 2 + 0.25 * w, h / 2 + 0.2 * h), QSizeF(0.65 * w, 0.6 * h), 90, QColor(175, 82, 222),
             purple);
    return canvas;
}

} // namespace

namespace PaneCanvas {

std::pair<double, double> opacities(TavrelColorScheme scheme)
{
    if (scheme == TavrelColorScheme::dark)
        return {0.025, 0.02};
    return {0.012, 0.01};
}

void paint(QPainter &painter, const QRect &whole, const QRect &area, TavrelColorScheme scheme)
{
    static QPixmap cached;
    static QSize cachedSize;
    static TavrelColorScheme cachedScheme = TavrelColorScheme::light;
    static qreal cachedRatio = 0;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    if (whole.isEmpty())
        return;
    if (cached.isNull() || cachedSize != whole.size() || cachedScheme != scheme || cachedRatio != ratio) {
        cached = render(whole.size(), ratio, scheme);
        cachedSize = whole.size();
        cachedScheme = scheme;
        cachedRatio = ratio;
    }
    const QRect part = area.intersected(whole);
    const QRect source((part.topLeft() - whole.topLeft()) * ratio, part.size() * ratio);
    painter.drawPixmap(part, cached, source);
}

} // namespace PaneCanvas

PaneCanvasWidget::PaneCanvasWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, qOverload<>(&QWidget::update));
}

void PaneCanvasWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    PaneCanvas::paint(painter, rect(), event->rect(), TavrelAppearance::shared().scheme());
}
