#include "Tavrel/shell/widgets/PointerSurfaceView.h"

#include "Tavrel/shell/TavrelAppearance.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

const QColor darkBase = QColor::fromRgbF(0.54f, 0.95f, 0.92f, 1);
const QColor lightBase = QColor::fromRgbF(0.09f, 0.5f, 0.57f, 1);

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0)));
    return color;
}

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
    m_trail.add(local, now());
    if (!m_link.isActive()) {
        // As a display link: a frame per refresh of the screen, between 30
        // and 120 a second; a frame more would never be seen.
        const QScreen *screen = window()->screen();
        const double rate = std::clamp(screen ? screen->refreshRate() : 60.0, 30.0, double(frameRate));
        m_link.setInterval(int(std::lround(1000 / rate)));
        m_link.start();
    }
}

QPainterPath PointerSurfaceView::trailPath(const QList<PointerTrail::Sample> &samples)
{
    QPainterPath path(samples.first().point);
    for (qsizetype i = 1; i + 1 < samples.size(); ++i) {
        const QPointF control = samples[i].point;
        path.quadTo(control, (control + samples[i + 1].point) / 2);
    }
    path.lineTo(samples.last().point);
    return path;
}

QRegion PointerSurfaceView::trailBounds(double time) const
{
    const QList<PointerTrail::Sample> samples = m_trail.visible(time);
    if (samples.size() < 2)
        return {};
    // Small boxes along the flattened curve, with the stroke and its
    // antialiasing around: a fling's trail crosses the page, and what lies
    // beside it, even inside its bends, need not be drawn again.
    constexpr qreal span = 24;
    QRegion covered;
    const auto cover = [&covered](qreal left, qreal top, qreal right, qreal bottom) {
        covered += QRectF(QPointF(left, top), QPointF(right, bottom)).toAlignedRect().adjusted(-4, -4, 4, 4);
    };
    for (const QPolygonF &line : trailPath(samples).toSubpathPolygons()) {
        if (line.isEmpty())
            continue;
        qreal left = line.first().x(), right = left, top = line.first().y(), bottom = top;
        for (qsizetype i = 1; i < line.size(); ++i) {
            const QPointF point = line.at(i);
            const qreal newLeft = std::min(left, point.x()), newRight = std::max(right, point.x());
            const qreal newTop = std::min(top, point.y()), newBottom = std::max(bottom, point.y());
            if (newRight - newLeft <= span && newBottom - newTop <= span) {
                left = newLeft, right = newRight, top = newTop, bottom = newBottom;
                continue;
            }
            cover(left, top, right, bottom);
            const QPointF previous = line.at(i - 1);
            left = std::min(previous.x(), point.x()), right = std::max(previous.x(), point.x());
            top = std::min(previous.y(), point.y()), bottom = std::max(previous.y(), point.y());
        }
        cover(left, top, right, bottom);
    }
    return covered;
}

void PointerSurfaceView::frame()
{
    if (!m_enabled || !windowLive() || m_trail.opacity(now()) <= 0) {
        stop();
        return;
    }
    // Only around the old and the new trail: the overlay covers the whole
    // page, and a full repaint redraws every widget under it at each frame.
    const QRegion current = trailBounds(now());
    update(m_painted.united(current));
    m_painted = current;
}

void PointerSurfaceView::stop()
{
    m_link.stop();
    m_trail.clear();
    if (!m_painted.isEmpty())
        update(m_painted);
    m_painted = QRegion();
}

void PointerSurfaceView::paintEvent(QPaintEvent *)
{
    const double time = now();
    const QList<PointerTrail::Sample> samples = m_trail.visible(time);
    if (samples.size() < 2)
        return;
    const QPainterPath path = trailPath(samples);

    QPainterPathStroker stroker;
    stroker.setWidth(2.2);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    const QPainterPath outline = stroker.createStroke(path);

    const QColor base = m_dark ? darkBase : lightBase;
    const double alpha = m_trail.opacity(time) * (m_dark ? 0.65 : 0.55);
    QLinearGradient gradient(samples.first().point, samples.last().point);
    gradient.setColorAt(0, withAlpha(base, 0));
    gradient.setColorAt(0.55, withAlpha(base, alpha * 0.4));
    gradient.setColorAt(1, withAlpha(base, alpha));

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(outline, gradient);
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
