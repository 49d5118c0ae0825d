#include "Tavrel/pane/widgets/PaneCanvas.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QImage>
#include <QList>

#include <cmath>

namespace {

// One blurred ellipse: full colour inside, fading out over the blur radius
// beyond the edge.
struct Glow {
    QPointF centre;
    QSizeF size;
    qreal blur;
    QColor color;
    qreal opacity;

    qreal alphaAt(qreal x, qreal y) const
    {
        const qreal rx = size.width() / 2;
        const qreal ry = size.height() / 2;
        if (rx <= 0 || ry <= 0)
            return 0;
        const qreal dx = (x - centre.x()) / rx;
        const qreal dy = (y - centre.y()) / ry;
        // Distance beyond the edge, in points along the smaller radius.
        const qreal beyond = (std::sqrt(dx * dx + dy * dy) - 1) * qMin(rx, ry);
        const qreal t = qBound(0.0, (beyond + blur) / (2 * blur), 1.0);
        return opacity * (1 - t * t * (3 - 2 * t));
    }
};

// Computed per pixel and dithered: glows this faint would otherwise show as
// rings, a step of one colour level being wider than many pixels.
QImage render(QSize size, qreal ratio, TavrelColorScheme scheme)
{
    const QSize pixels = size * ratio;
    QImage canvas(pixels, QImage::Format_RGB32);
    canvas.setDevicePixelRatio(ratio);
    const QColor base = TavrelPalette::canvas(scheme);
    const qreal w = size.width();
    const qreal h = size.height();
    const auto [blueOpacity, purpleOpacity] = PaneCanvas::opacities(scheme);
    const Glow glows[] = {
        {QPointF(w / 2 - 0.2 * w, h / 2 - 0.15 * h), QSizeF(0.75 * w, 0.7 * h), 100, QColor(0, 122, 255), blueOpacity},
        {QPointF(w / 2 + 0.25 * w, h / 2 + 0.2 * h), QSizeF(0.65 * w, 0.6 * h), 90, QColor(175, 82, 222),
         purpleOpacity},
    };
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int py = 0; py < pixels.height(); ++py) {
        auto *line = reinterpret_cast<QRgb *>(canvas.scanLine(py));
        const qreal y = (py + 0.5) / ratio;
        for (int px = 0; px < pixels.width(); ++px) {
            const qreal x = (px + 0.5) / ratio;
            qreal r = base.redF() * 255, g = base.greenF() * 255, b = base.blueF() * 255;
            for (const Glow &glow : glows) {
                const qreal a = glow.alphaAt(x, y);
                r += (glow.color.red() - r) * a;
                g += (glow.color.green() - g) * a;
                b += (glow.color.blue() - b) * a;
            }
            const qreal noise = (bayer[py & 3][px & 3] + 0.5) / 16.0;
            line[px] =
                qRgb(qBound(0, int(r + noise), 255), qBound(0, int(g + noise), 255), qBound(0, int(b + noise), 255));
        }
    }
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
    // A few drawings are kept: the pane, its message column and the empty
    // states differ in size by a scroll bar or so.
    struct Drawn {
        QSize size;
        TavrelColorScheme scheme;
        qreal ratio;
        QImage image;
    };
    static QList<Drawn> drawn;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    if (whole.isEmpty())
        return;
    qsizetype found = -1;
    for (qsizetype i = 0; i < drawn.size(); ++i) {
        if (drawn.at(i).size == whole.size() && drawn.at(i).scheme == scheme && drawn.at(i).ratio == ratio)
            found = i;
    }
    if (found < 0) {
        drawn.prepend({whole.size(), scheme, ratio, render(whole.size(), ratio, scheme)});
        if (drawn.size() > 4)
            drawn.removeLast();
        found = 0;
    }
    const QImage &image = drawn.at(found).image;
    const QRect part = area.intersected(whole);
    const QRect source((part.topLeft() - whole.topLeft()) * ratio, part.size() * ratio);
    painter.drawImage(part, image, source);
}

} // namespace PaneCanvas

PaneCanvasWidget::PaneCanvasWidget(QWidget *parent) : QWidget(parent), m_scheme(TavrelAppearance::shared().scheme())
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, [this] {
        m_scheme = TavrelAppearance::shared().scheme();
        update();
    });
}

void PaneCanvasWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    PaneCanvas::paint(painter, rect(), event->rect(), m_scheme);
}
