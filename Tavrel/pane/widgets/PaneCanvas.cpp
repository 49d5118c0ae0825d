#include "Tavrel/pane/widgets/PaneCanvas.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QImage>
#include <QList>
#include <QRegion>

#include <array>
#include <cmath>
#include <memory>

namespace {

// One blurred ellipse: full colour inside, fading out over the blur radius
// beyond the edge.
struct Glow {
    QPointF centre;
    QSizeF size;
    qreal blur;
    QColor color;
    qreal opacity;
};

// A glow laid over the pixels of one image: its offsets from the centre by
// column, and where it is clear or full (far enough from its edge that the
// fade is 0 or 1 whatever the rounding), so that most pixels skip the root.
struct LaidGlow {
    qreal rx = 0;
    qreal ry = 0;
    qreal smaller = 0;
    qreal blur = 0;
    qreal opacity = 0;
    qreal red = 0;
    qreal green = 0;
    qreal blue = 0;
    QList<qreal> dx2;    // by column
    qreal clearFrom = 0; // squared distance (in radii) past which nothing shows
    qreal fullUpTo = -1; // and within which the glow is whole

    LaidGlow(const Glow &glow, int columns, qreal ratio)
        : rx(glow.size.width() / 2), ry(glow.size.height() / 2), smaller(qMin(rx, ry)), blur(glow.blur),
          opacity(glow.opacity), red(glow.color.red()), green(glow.color.green()), blue(glow.color.blue())
    {
        if (rx <= 0 || ry <= 0)
            return;
        dx2.resize(columns);
        for (int px = 0; px < columns; ++px) {
            const qreal x = (px + 0.5) / ratio;
            const qreal dx = (x - glow.centre.x()) / rx;
            dx2[px] = dx * dx;
        }
        const qreal outer = (1 + blur / smaller) * 1.001;
        clearFrom = outer * outer;
        const qreal inner = (1 - blur / smaller) * 0.999;
        fullUpTo = inner > 0 ? inner * inner : -1;
    }

    bool shows() const { return !dx2.isEmpty(); }

    // The share of the glow's colour at a pixel whose squared distance
    // from the centre, in radii, is `d2`.
    qreal alphaAt(qreal d2) const
    {
        if (d2 >= clearFrom)
            return 0;
        const qreal beyond = (std::sqrt(d2) - 1) * smaller;
        const qreal t = qBound(0.0, (beyond + blur) / (2 * blur), 1.0);
        return opacity * (1 - t * t * (3 - 2 * t));
    }
};

// One size of the canvas, computed per pixel and dithered: glows this faint
// would otherwise show as rings, a step of one colour level being wider
// than many pixels. Its pixels are computed where first painted: a size the
// layout passes through is often shown only in part (a strip beside a
// scroll bar), and each pixel depends on its place alone.
class Drawing {
public:
    Drawing(QSize size, qreal ratio, TavrelColorScheme scheme)
        : m_image(size * ratio, QImage::Format_RGB32), m_ratio(ratio),
          m_glows(glowsFor(size, scheme)), m_laid{LaidGlow(m_glows[0], m_image.width(), ratio),
                                                  LaidGlow(m_glows[1], m_image.width(), ratio)}
    {
        m_image.setDevicePixelRatio(ratio);
        const QColor base = TavrelPalette::canvas(scheme);
        m_baseRed = base.redF() * 255;
        m_baseGreen = base.greenF() * 255;
        m_baseBlue = base.blueF() * 255;
    }

    // The image, its pixels inside `pixels` computed.
    const QImage &image(const QRect &pixels)
    {
        const QRegion missing = QRegion(pixels.intersected(m_image.rect())) - m_done;
        for (const QRect &part : missing)
            compute(part);
        m_done += missing;
        return m_image;
    }

private:
    static std::array<Glow, 2> glowsFor(QSize size, TavrelColorScheme scheme)
    {
        const qreal w = size.width();
        const qreal h = size.height();
        const auto [blueOpacity, purpleOpacity] = PaneCanvas::opacities(scheme);
        return {{
            {QPointF(w / 2 - 0.2 * w, h / 2 - 0.15 * h), QSizeF(0.75 * w, 0.7 * h), 100, QColor(0, 122, 255),
             blueOpacity},
            {QPointF(w / 2 + 0.25 * w, h / 2 + 0.2 * h), QSizeF(0.65 * w, 0.6 * h), 90, QColor(175, 82, 222),
             purpleOpacity},
        }};
    }

    void compute(const QRect &pixels)
    {
        static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
        // Locals, which the compiler keeps in registers through the loop.
        const std::array<LaidGlow, 2> laid = m_laid;
        const std::array<Glow, 2> glows = m_glows;
        const qreal ratio = m_ratio;
        const qreal baseRed = m_baseRed;
        const qreal baseGreen = m_baseGreen;
        const qreal baseBlue = m_baseBlue;
        for (int py = pixels.top(); py <= pixels.bottom(); ++py) {
            auto *line = reinterpret_cast<QRgb *>(m_image.scanLine(py));
            const qreal y = (py + 0.5) / ratio;
            qreal dy2[2] = {0, 0};
            for (int g = 0; g < 2; ++g) {
                if (!laid[g].shows())
                    continue;
                const qreal dy = (y - glows[g].centre.y()) / laid[g].ry;
                dy2[g] = dy * dy;
            }
            for (int px = pixels.left(); px <= pixels.right(); ++px) {
                qreal r = baseRed, g = baseGreen, b = baseBlue;
                for (int n = 0; n < 2; ++n) {
                    const LaidGlow &glow = laid[n];
                    if (!glow.shows())
                        continue;
                    const qreal d2 = glow.dx2[px] + dy2[n];
                    const qreal a = d2 <= glow.fullUpTo ? glow.opacity : glow.alphaAt(d2);
                    if (a == 0)
                        continue;
                    r += (glow.red - r) * a;
                    g += (glow.green - g) * a;
                    b += (glow.blue - b) * a;
                }
                const qreal noise = (bayer[py & 3][px & 3] + 0.5) / 16.0;
                line[px] = qRgb(qBound(0, int(r + noise), 255), qBound(0, int(g + noise), 255),
                                qBound(0, int(b + noise), 255));
            }
        }
    }

    QImage m_image;
    qreal m_ratio;
    std::array<Glow, 2> m_glows;
    std::array<LaidGlow, 2> m_laid;
    qreal m_baseRed = 0;
    qreal m_baseGreen = 0;
    qreal m_baseBlue = 0;
    QRegion m_done;
};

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
        std::shared_ptr<Drawing> drawing;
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
        drawn.prepend({whole.size(), scheme, ratio, std::make_shared<Drawing>(whole.size(), ratio, scheme)});
        if (drawn.size() > 4)
            drawn.removeLast();
        found = 0;
    }
    const QRect part = area.intersected(whole);
    const QRect source((part.topLeft() - whole.topLeft()) * ratio, part.size() * ratio);
    // Whole pixels around the part: at a fractional ratio its edges fall
    // inside pixels the painter reads too.
    const QRect pixels = QRectF(QPointF(part.topLeft() - whole.topLeft()) * ratio, QSizeF(part.size()) * ratio)
                             .toAlignedRect()
                             .adjusted(-1, -1, 1, 1);
    painter.drawImage(part, drawn.at(found).drawing->image(pixels), source);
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
