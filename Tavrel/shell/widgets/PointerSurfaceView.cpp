#include "Tavrel/shell/widgets/PointerSurfaceView.h"

#include "Tavrel/shell/TavrelAppearance.h"

#include <QBackingStore>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const QColor darkBase = QColor::fromRgbF(0.54f, 0.95f, 0.92f, 1);
const QColor lightBase = QColor::fromRgbF(0.09f, 0.5f, 0.57f, 1);

// Keeps the overlay the size of its host and above the host's other children.
class OverlayFollower : public QObject {
public:
    OverlayFollower(QWidget *host, PointerSurfaceView *overlay) : QObject(overlay), m_overlay(overlay)
    {
        host->installEventFilter(this);
        overlay->setGeometry(host->rect());
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            m_overlay->setGeometry(static_cast<QWidget *>(watched)->rect());
        else if (event->type() == QEvent::ChildAdded)
            QMetaObject::invokeMethod(m_overlay, &QWidget::raise, Qt::QueuedConnection);
        return false;
    }

private:
    PointerSurfaceView *m_overlay;
};

// Copies the rects of `region` (in logical pixels) from one image to another
// of the same format and scale, each placed at its own offset.
void copyRects(QImage &to, QPoint toOffset, const QImage &from, QPoint fromOffset, const QRegion &region)
{
    const qreal ratio = from.devicePixelRatio();
    const int bytes = from.depth() / 8;
    const QRect toBounds = to.rect(), fromBounds = from.rect();
    for (const QRect &rect : region) {
        const QRect source = QRectF(QPointF(rect.topLeft() + fromOffset) * ratio, QSizeF(rect.size()) * ratio)
                                 .toAlignedRect()
                                 .intersected(fromBounds);
        const QPoint shift = (QPointF(toOffset - fromOffset) * ratio).toPoint();
        const QRect target = source.translated(shift).intersected(toBounds);
        if (target.isEmpty())
            continue;
        for (int y = target.top(); y <= target.bottom(); ++y)
            std::memcpy(to.scanLine(y) + target.left() * bytes,
                        from.constScanLine(y - shift.y()) + (target.left() - shift.x()) * bytes,
                        size_t(target.width()) * bytes);
    }
}

// Lays the premultiplied pixels of `from` in the rects of `region` over
// those of `to` (32-bit, alpha premultiplied or opaque), at `toOffset`.
void blendRects(QImage &to, QPoint toOffset, const QImage &from, const QRegion &region)
{
    const qreal ratio = from.devicePixelRatio();
    const QRect toBounds = to.rect(), fromBounds = from.rect();
    const QPoint shift = (QPointF(toOffset) * ratio).toPoint();
    for (const QRect &rect : region) {
        const QRect source = QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio)
                                 .toAlignedRect()
                                 .intersected(fromBounds)
                                 .intersected(toBounds.translated(-shift));
        for (int y = source.top(); y <= source.bottom(); ++y) {
            const auto *in = reinterpret_cast<const QRgb *>(from.constScanLine(y));
            auto *out = reinterpret_cast<QRgb *>(to.scanLine(y + shift.y())) + shift.x();
            for (int x = source.left(); x <= source.right(); ++x) {
                const QRgb pixel = in[x];
                if (!pixel)
                    continue;
                const uint keep = 255 - qAlpha(pixel);
                const QRgb under = out[x];
                // Both pairs of channels at once, rounded as a division by 255.
                uint rb = (under & 0xff00ff) * keep + 0x800080;
                rb = ((rb + ((rb >> 8) & 0xff00ff)) >> 8) & 0xff00ff;
                uint ag = ((under >> 8) & 0xff00ff) * keep + 0x800080;
                ag = (ag + ((ag >> 8) & 0xff00ff)) & 0xff00ff00;
                out[x] = pixel + rb + ag;
            }
        }
    }
}

} // namespace

PointerSurfaceView::PointerSurfaceView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QString());
    m_link.setTimerType(Qt::PreciseTimer);
    m_link.setInterval(1000 / frameRate);
    connect(&m_link, &QTimer::timeout, this, &PointerSurfaceView::frame);
}

PointerSurfaceView::~PointerSurfaceView()
{
    detach();
}

double PointerSurfaceView::now()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

void PointerSurfaceView::configure(bool enabled, bool dark)
{
    m_enabled = enabled;
    if (dark != m_dark)
        m_trailDrawn = false;
    m_dark = dark;
    if (enabled)
        attach();
    else
        detach();
}

void PointerSurfaceView::attach()
{
    if (m_window || !m_enabled)
        return;
    QWindow *handle = window()->windowHandle();
    if (!handle)
        return; // attached once the window is shown
    m_window = handle;
    handle->installEventFilter(this);
    m_notifications.append(connect(handle, &QWindow::activeChanged, this, [this] {
        if (m_window && !m_window->isActive())
            stop();
    }));
    m_notifications.append(connect(handle, &QWindow::visibilityChanged, this, [this] { stop(); }));
    m_notifications.append(
        connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive)
                stop();
        }));
}

void PointerSurfaceView::detach()
{
    stop();
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = nullptr;
    for (const QMetaObject::Connection &connection : std::as_const(m_notifications))
        disconnect(connection);
    m_notifications.clear();
}

bool PointerSurfaceView::windowLive() const
{
    return m_window && m_window->isActive() && m_window->isExposed() &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool PointerSurfaceView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentAboutToChange:
        detach(); // the old window gets left alone before the move
        break;
    case QEvent::ParentChange:
    case QEvent::Show:
        if (m_enabled)
            attach();
        break;
    case QEvent::Move:
    case QEvent::Resize:
        dropPage();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool PointerSurfaceView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        if (event->type() == QEvent::MouseMove)
            capture(static_cast<QMouseEvent *>(event));
        else if (event->type() == QEvent::Expose && !m_window->isExposed())
            stop();
    }
    return false; // every event goes on unchanged
}

void PointerSurfaceView::capture(const QMouseEvent *event)
{
    if (!m_enabled || !windowLive())
        return;
    const QPointF local = mapFrom(window(), event->position());
    if (!QRectF(rect()).contains(local)) {
        stop();
        return;
    }
    m_trail.add(local, time());
    if (!m_link.isActive()) {
        // As a display link: a frame per refresh of the screen, between 30
        // and 120 a second; a frame more would never be seen.
        const QScreen *screen = window()->screen();
        const double rate = std::clamp(screen ? screen->refreshRate() : 60.0, 30.0, double(frameRate));
        m_link.setInterval(int(std::lround(1000 / rate)));
        m_link.start();
    }
    // Drawn with the move's own repaint of the page (hover, ...) rather than
    // in a second pass at the next tick, unless a frame was just drawn.
    frame();
}

PointerSurfaceView::Shown PointerSurfaceView::shape(const QList<PointerTrail::Sample> &samples, double opacity)
{
    Shown shown{samples, opacity, {}, {}};
    if (samples.size() < 2)
        return shown;
    // The curve runs through the midpoints of the samples, each sample the
    // control point of its quadratic, and ends straight on the last one.
    QPointF at = samples.first().point;
    for (qsizetype i = 1; i + 1 < samples.size(); ++i) {
        const QPointF end = (samples[i].point + samples[i + 1].point) / 2;
        shown.pieces.append(Piece{at, samples[i].point, end, true, {}});
        at = end;
    }
    shown.pieces.append(Piece{at, at, samples.last().point, false, {}});

    // Small boxes along each piece, with the stroke and its antialiasing
    // around: a fling's trail crosses the page, and what lies beside it, even
    // inside its bends or beside a long straight piece, need not be drawn again.
    constexpr qreal span = 24;
    const auto box = [](QPointF a, QPointF b, QPointF c) {
        const QPointF topLeft(std::min({a.x(), b.x(), c.x()}), std::min({a.y(), b.y(), c.y()}));
        const QPointF bottomRight(std::max({a.x(), b.x(), c.x()}), std::max({a.y(), b.y(), c.y()}));
        return QRectF(topLeft, bottomRight).toAlignedRect().adjusted(-4, -4, 4, 4);
    };
    const auto length = [](QPointF delta) { return std::hypot(delta.x(), delta.y()); };
    for (Piece &piece : shown.pieces) {
        const qreal reach = length(piece.control - piece.start) + length(piece.end - piece.control);
        const int steps = std::max(1, int(std::ceil(reach / span)));
        // Each step is the quadratic between two parameters, which lies in
        // the triangle of its own three control points.
        const auto point = [&piece](qreal t) {
            return piece.start * ((1 - t) * (1 - t)) + piece.control * (2 * t * (1 - t)) + piece.end * (t * t);
        };
        for (int step = 0; step < steps; ++step) {
            const qreal a = qreal(step) / steps, b = qreal(step + 1) / steps;
            const QPointF control = piece.start * ((1 - a) * (1 - b)) + piece.control * ((1 - a) * b + a * (1 - b)) +
                                    piece.end * (a * b);
            piece.boxes.append(box(point(a), control, point(b)));
        }
        for (const QRect &rect : std::as_const(piece.boxes))
            shown.covers += rect;
    }
    return shown;
}

void PointerSurfaceView::frame()
{
    const double at = time();
    const double opacity = m_trail.opacity(at);
    if (!m_enabled || !windowLive() || opacity <= 0) {
        stop();
        return;
    }
    // At most one frame per refresh, whether it comes from a tick or a move
    // (a little early for a tick's jitter).
    if (at - m_shownAt < m_link.interval() * 0.75 / 1000)
        return;
    QList<PointerTrail::Sample> samples = m_trail.visible(at);
    if (samples == m_shown.samples && opacity == m_shown.opacity)
        return; // the same picture: no move since, and not fading yet
    // Only around the old and the new trail: the overlay covers the whole
    // page, and a full repaint redraws every widget under it at each frame.
    Shown next = shape(samples, opacity);
    const QRegion changed = m_shown.covers.united(next.covers).intersected(rect());
    const bool overKeptPage = m_shown.covers.subtracted(m_pageKept).isEmpty();
    m_shown = std::move(next);
    m_trailDrawn = false;
    m_shownAt = at;
    // Drawn over the kept page, so the widgets beneath need not draw again
    // at every frame; a pass of the page's own repaints the kept page too.
    if (!paintOver(changed, overKeptPage))
        update(changed);
}

QImage *PointerSurfaceView::windowPixels() const
{
    const QWidget *top = window();
    const QWindow *handle = top->windowHandle();
    QBackingStore *store = top->backingStore();
    if (!store || !handle || handle->surfaceType() != QSurface::RasterSurface)
        return nullptr;
    QPaintDevice *device = store->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return nullptr;
    auto *image = static_cast<QImage *>(device);
    // A window resized and not yet repainted holds pixels of its old size.
    if (image->size() != (QSizeF(top->size()) * image->devicePixelRatio()).toSize())
        return nullptr;
    return image;
}

void PointerSurfaceView::keepPage(const QImage &pixels, const QRegion &region)
{
    const qreal ratio = pixels.devicePixelRatio();
    const QSize size = (QSizeF(this->size()) * ratio).toSize();
    if (m_page.size() != size || m_page.format() != pixels.format() || m_page.devicePixelRatio() != ratio) {
        m_page = QImage(size, pixels.format());
        m_page.setDevicePixelRatio(ratio);
        m_pageKept = QRegion();
    }
    const QRegion kept = region.intersected(rect());
    copyRects(m_page, QPoint(), pixels, mapTo(window(), QPoint()), kept);
    m_pageKept += kept;
}

bool PointerSurfaceView::nothingOver(const QRegion &region) const
{
    if (!isVisible() || !updatesEnabled() || !region.subtracted(visibleRegion()).isEmpty())
        return false;
    // Widgets above are not all opaque, so the visible region alone misses
    // some: those painted after the overlay, its own children and the later
    // siblings of it and of each of its parents.
    const QWidget *top = window();
    const QRegion placed = region.translated(mapTo(top, QPoint()));
    const auto clear = [&](const QObject *object) {
        const auto *widget = qobject_cast<const QWidget *>(object);
        return !widget || widget->isWindow() || !widget->isVisible() ||
               !placed.intersects(QRect(widget->mapTo(top, QPoint()), widget->size()));
    };
    if (!std::all_of(children().cbegin(), children().cend(), clear))
        return false;
    for (const QWidget *at = this; at != top; at = at->parentWidget()) {
        const QObjectList &siblings = at->parentWidget()->children();
        const auto above = std::find(siblings.cbegin(), siblings.cend(), at);
        if (above != siblings.cend() && !std::all_of(above + 1, siblings.cend(), clear))
            return false;
    }
    return true;
}

void PointerSurfaceView::dropPage()
{
    m_page = QImage();
    m_pageKept = QRegion();
}

bool PointerSurfaceView::paintOver(const QRegion &region, bool overKeptPage)
{
    QImage *pixels = overKeptPage ? windowPixels() : nullptr;
    if (!pixels || region.isEmpty() || !nothingOver(region))
        return false;
    // Where the trail is not drawn yet the window shows the page itself (a
    // page repaint still to come repaints the kept page as well).
    keepPage(*pixels, region.subtracted(m_pageKept));
    // Past this frame the window shows the page itself beyond the trail now
    // shown: the copy of that alone is needed, and its region stays small.
    m_pageKept = m_shown.covers.intersected(rect());

    QWidget *top = window();
    QBackingStore *store = top->backingStore();
    const QPoint offset = mapTo(top, QPoint());
    const QRegion placed = region.translated(offset);
    store->beginPaint(placed);
    copyRects(*pixels, offset, m_page, QPoint(), region);
    if (!m_shown.pieces.isEmpty()) {
        // The trail lies within its boxes, all inside the region.
        drawTrail(pixels->devicePixelRatio());
        const QRegion covers = m_shown.covers.intersected(rect());
        if (pixels->format() == QImage::Format_RGB32 || pixels->format() == QImage::Format_ARGB32_Premultiplied) {
            blendRects(*pixels, offset, m_trail32, covers);
        } else {
            QPainter painter(pixels);
            painter.translate(offset);
            painter.setClipRegion(covers);
            painter.drawImage(QPoint(), m_trail32);
        }
    }
    store->endPaint();
    store->flush(placed, top->windowHandle());
    return true;
}

void PointerSurfaceView::stop()
{
    m_link.stop();
    m_trail.clear();
    const QRegion covers = m_shown.covers.intersected(rect());
    const bool overKeptPage = covers.subtracted(m_pageKept).isEmpty();
    m_shown = Shown();
    m_trailDrawn = false;
    if (!covers.isEmpty() && !(windowLive() && paintOver(covers, overKeptPage)))
        update(covers);
    dropPage();
    m_trail32 = QImage(); // only needed while a trail shows
}

void PointerSurfaceView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // On screen, the page has just been drawn beneath: kept for the frames.
    if (m_link.isActive()) {
        QImage *pixels = windowPixels();
        if (pixels && painter.paintEngine() && painter.paintEngine()->paintDevice() == pixels)
            keepPage(*pixels, event->region());
    }
    if (m_shown.pieces.isEmpty())
        return;
    drawTrail(painter.device() ? painter.device()->devicePixelRatio() : devicePixelRatio());
    painter.setClipRegion(event->region().intersected(m_shown.covers));
    painter.drawImage(QPoint(), m_trail32);
}

void PointerSurfaceView::drawTrail(qreal ratio)
{
    const QSize size = (QSizeF(this->size()) * ratio).toSize();
    if (m_trailDrawn && m_trail32.size() == size && m_trail32.devicePixelRatio() == ratio)
        return;
    if (m_trail32.size() != size || m_trail32.devicePixelRatio() != ratio) {
        m_trail32 = QImage(size, QImage::Format_ARGB32_Premultiplied);
        m_trail32.setDevicePixelRatio(ratio);
    }
    m_trailDrawn = true;
    const QRegion covers = m_shown.covers.intersected(rect());
    const QRect bounds = m_trail32.rect();
    const auto pixelsOf = [&](const QRect &rect) {
        return QRectF(QPointF(rect.topLeft()) * ratio, QSizeF(rect.size()) * ratio).toAlignedRect().intersected(bounds);
    };
    for (const QRect &rect : covers) {
        const QRect at = pixelsOf(rect);
        for (int y = at.top(); y <= at.bottom(); ++y)
            std::memset(m_trail32.scanLine(y) + at.left() * 4, 0, size_t(at.width()) * 4);
    }
    if (m_shown.pieces.isEmpty())
        return;

    QPainterPath path;
    path.moveTo(m_shown.pieces.first().start);
    for (const Piece &piece : std::as_const(m_shown.pieces)) {
        if (piece.curve)
            path.quadTo(piece.control, piece.end);
        else
            path.lineTo(piece.end);
    }
    QPainterPathStroker stroker;
    stroker.setWidth(2.2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The stroke's coverage first, in one solid colour: a gradient costs the
    // rasteriser dearly for each of the many short spans of a thin stroke.
    {
        QPainter painter(&m_trail32);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(stroker.createStroke(path), Qt::white);
    }

    // Then the colour, fading in along the trail from its first sample to
    // its last (transparent, 40 % of the alpha past the middle, the alpha).
    const QColor base = m_dark ? darkBase : lightBase;
    const double alpha = std::clamp(m_shown.opacity * (m_dark ? 0.65 : 0.55), 0.0, 1.0);
    const QPointF from = m_shown.samples.first().point, to = m_shown.samples.last().point;
    const QPointF axis = to - from;
    const double length2 = QPointF::dotProduct(axis, axis);
    const auto scale = [](uint value, uint by) {
        const uint t = value * by + 128;
        return (t + (t >> 8)) >> 8;
    };
    for (const QRect &rect : covers) {
        const QRect at = pixelsOf(rect);
        for (int y = at.top(); y <= at.bottom(); ++y) {
            auto *row = reinterpret_cast<QRgb *>(m_trail32.scanLine(y));
            const double py = (y + 0.5) / ratio - from.y();
            for (int x = at.left(); x <= at.right(); ++x) {
                const uint coverage = qAlpha(row[x]);
                if (!coverage)
                    continue;
                const double px = (x + 0.5) / ratio - from.x();
                const double t = length2 > 0 ? std::clamp((px * axis.x() + py * axis.y()) / length2, 0.0, 1.0) : 0.0;
                const double along = t < 0.55 ? t / 0.55 * 0.4 : 0.4 + (t - 0.55) / 0.45 * 0.6;
                const uint a = scale(uint(std::lround(along * alpha * 255)), coverage);
                row[x] = qRgba(scale(uint(base.red()), a), scale(uint(base.green()), a), scale(uint(base.blue()), a), a);
            }
        }
    }
}

PointerSurfaceView *zefraPointerEffect(QWidget *host)
{
    auto *overlay = new PointerSurfaceView(host);
    new OverlayFollower(host, overlay);
    overlay->raise();
    const auto follow = [overlay] {
        const TavrelAppearance &appearance = TavrelAppearance::shared();
        overlay->configure(appearance.pointerEffect() && !appearance.reduceMotion(), appearance.dark());
    };
    QObject::connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, overlay, follow);
    follow();
    return overlay;
}
