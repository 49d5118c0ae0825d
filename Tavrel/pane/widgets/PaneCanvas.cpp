#include "Tavrel/pane/widgets/PaneCanvas.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QPaintEvent>
#include <QPainter>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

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

// Computed per pixel and dithered: glows this faint would otherwise show as
// rings, a step of one colour level being wider than many pixels.
QImage render(QSize size, qreal ratio, TavrelColorScheme scheme)
{
    const QSize pixels = size * ratio;
    QImage canvas(pixels, QImage::Format_RGB32);
    canvas.setDevicePixelRatio(ratio);
    const QColor base = TavrelPalette::canvas(scheme);
    const qreal baseRed = base.redF() * 255;
    const qreal baseGreen = base.greenF() * 255;
    const qreal baseBlue = base.blueF() * 255;
    const qreal w = size.width();
    const qreal h = size.height();
    const auto [blueOpacity, purpleOpacity] = PaneCanvas::opacities(scheme);
    const Glow glows[] = {
        {QPointF(w / 2 - 0.2 * w, h / 2 - 0.15 * h), QSizeF(0.75 * w, 0.7 * h), 100, QColor(0, 122, 255), blueOpacity},
        {QPointF(w / 2 + 0.25 * w, h / 2 + 0.2 * h), QSizeF(0.65 * w, 0.6 * h), 90, QColor(175, 82, 222),
         purpleOpacity},
    };
    const LaidGlow laid[] = {LaidGlow(glows[0], pixels.width(), ratio), LaidGlow(glows[1], pixels.width(), ratio)};
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int py = 0; py < pixels.height(); ++py) {
        auto *line = reinterpret_cast<QRgb *>(canvas.scanLine(py));
        const qreal y = (py + 0.5) / ratio;
        qreal dy2[2] = {0, 0};
        for (int g = 0; g < 2; ++g) {
            if (!laid[g].shows())
                continue;
            const qreal dy = (y - glows[g].centre.y()) / laid[g].ry;
            dy2[g] = dy * dy;
        }
        for (int px = 0; px < pixels.width(); ++px) {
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
            line[px] =
                qRgb(qBound(0, int(r + noise), 255), qBound(0, int(g + noise), 255), qBound(0, int(b + noise), 255));
        }
    }
    return canvas;
}

struct Key {
    QSize size;
    TavrelColorScheme scheme;
    qreal ratio;
    bool operator==(const Key &) const = default;
};

// The drawings kept and those asked for, on the interface thread; the
// drawing itself is made on a thread of its own, one size at a time, so
// that a window being resized does not fill a pool with sizes already gone.
class Drawings {
public:
    static Drawings &shared()
    {
        static Drawings drawings;
        return drawings;
    }

    const QImage *find(const Key &key) const
    {
        for (const Drawn &drawn : m_drawn) {
            if (drawn.key == key)
                return &drawn.image;
        }
        return nullptr;
    }

    // The latest drawing of the same scheme and pixel ratio: stretched, it
    // differs from the one asked for by less than the glows' own faintness.
    const QImage *near(const Key &key) const
    {
        for (const Drawn &drawn : m_drawn) {
            if (drawn.key.scheme == key.scheme && drawn.key.ratio == key.ratio)
                return &drawn.image;
        }
        return nullptr;
    }

    // What `widget` shows now: the drawings of sizes no widget shows any
    // more (a window's sizes on its way to its first layout, or through a
    // resize) go when the next drawing comes, rather than stay as large as
    // the pane for the rest of the session.
    void shown(QWidget *widget, const Key &key)
    {
        for (auto &[shower, shownKey] : m_shown) {
            if (shower == widget) {
                shownKey = key;
                return;
            }
        }
        m_shown.append({widget, key});
    }

    void ask(const Key &key, QWidget *repaint)
    {
        if (repaint && !m_waiting.contains(repaint))
            m_waiting.append(repaint);
        if (m_making == key || m_wanted.contains(key))
            return;
        m_wanted.append(key);
        // Sizes a window went through while it was resized: only the last
        // few can still be on screen.
        if (m_wanted.size() > kept)
            m_wanted.removeFirst();
        startNext();
    }

    bool busy() const { return m_making || !m_wanted.isEmpty() || !m_waiting.isEmpty(); }

    QList<QSize> keptSizes() const
    {
        QList<QSize> sizes;
        for (const Drawn &drawn : m_drawn)
            sizes.append(drawn.key.size);
        return sizes;
    }

private:
    static constexpr qsizetype kept = 4;

    struct Drawn {
        Key key;
        QImage image;
    };

    Drawings() { m_thread.setMaxThreadCount(1); }

    void startNext()
    {
        if (m_making || m_wanted.isEmpty())
            return;
        const Key key = m_wanted.takeFirst();
        m_making = key;
        m_thread.start([this, key] {
            QImage image = PaneCanvas::drawnNow(key.size, key.ratio, key.scheme);
            QMetaObject::invokeMethod(
                &m_context, [this, key, image = std::move(image)]() mutable { arrived(key, std::move(image)); },
                Qt::QueuedConnection);
        });
    }

    void arrived(const Key &key, QImage image)
    {
        m_making.reset();
        m_shown.removeIf([](const auto &shown) { return shown.first.isNull(); });
        m_drawn.removeIf([this](const Drawn &drawn) {
            return std::none_of(m_shown.cbegin(), m_shown.cend(),
                                [&drawn](const auto &shown) { return shown.second == drawn.key; });
        });
        m_drawn.prepend({key, std::move(image)});
        if (m_drawn.size() > kept)
            m_drawn.removeLast();
        startNext();
        // Whole: a stand-in may have been drawn in strips at any place.
        const QList<QPointer<QWidget>> waiting = std::exchange(m_waiting, {});
        for (const QPointer<QWidget> &widget : waiting) {
            if (widget)
                widget->update();
        }
    }

    QObject m_context;
    QList<Drawn> m_drawn;
    QList<std::pair<QPointer<QWidget>, Key>> m_shown;
    QList<Key> m_wanted;
    std::optional<Key> m_making;
    QList<QPointer<QWidget>> m_waiting;
    // Last, so that it is the first to go, waiting for a drawing under way
    // while what it reports to still stands.
    QThreadPool m_thread;
};

} // namespace

namespace PaneCanvas {

std::pair<double, double> opacities(TavrelColorScheme scheme)
{
    if (scheme == TavrelColorScheme::dark)
        return {0.025, 0.02};
    return {0.012, 0.01};
}

QImage drawnNow(QSize size, qreal ratio, TavrelColorScheme scheme)
{
    return render(size, ratio, scheme);
}

void drawAhead(QSize whole, qreal ratio, TavrelColorScheme scheme)
{
    if (whole.isEmpty())
        return;
    Drawings &drawings = Drawings::shared();
    const Key key{whole, scheme, ratio};
    if (!drawings.find(key))
        drawings.ask(key, nullptr);
}

bool drawing()
{
    return Drawings::shared().busy();
}

QList<QSize> keptSizesForTesting()
{
    return Drawings::shared().keptSizes();
}

bool paint(QPainter &painter, const QRect &whole, const QRect &area, TavrelColorScheme scheme, QWidget *repaint)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1;
    if (whole.isEmpty())
        return true;
    const QRect part = area.intersected(whole);
    Drawings &drawings = Drawings::shared();
    const Key key{whole.size(), scheme, ratio};
    if (repaint)
        drawings.shown(repaint, key);
    if (const QImage *image = drawings.find(key)) {
        const QRect source((part.topLeft() - whole.topLeft()) * ratio, part.size() * ratio);
        painter.drawImage(part, *image, source);
        return true;
    }
    drawings.ask(key, repaint);
    if (const QImage *image = drawings.near(key)) {
        const qreal x = image->width() / qreal(whole.width());
        const qreal y = image->height() / qreal(whole.height());
        const QRectF source((part.left() - whole.left()) * x, (part.top() - whole.top()) * y, part.width() * x,
                            part.height() * y);
        painter.drawImage(QRectF(part), *image, source);
    } else {
        painter.fillRect(part, TavrelPalette::canvas(scheme));
    }
    return false;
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
    PaneCanvas::paint(painter, rect(), event->rect(), m_scheme, this);
}
