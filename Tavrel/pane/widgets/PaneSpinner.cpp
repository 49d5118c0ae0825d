#include "Tavrel/pane/widgets/PaneSpinner.h"

#include <QEvent>
#include <QImage>
#include <QList>
#include <QPainter>

namespace {

constexpr int steps = 12;

void drawStep(QPainter &painter, QRectF bounds, QColor ink, int step)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = bounds.adjusted(1.5, 1.5, -1.5, -1.5);
    ink.setAlphaF(0.15f);
    painter.setPen(QPen(ink, 1.6));
    painter.drawEllipse(ring);
    ink.setAlphaF(0.6f);
    painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    const int angle = (step * 30) % 360;
    painter.drawArc(ring, -angle * 16, 100 * 16);
}

// Each step is drawn once, then copied: stroking the ring costs far more
// than its size says, and a streamed answer shows a step every few frames.
// Kept for the few sizes, inks and pixel ratios the spinners show.
const QImage &drawnStep(QSize size, const QColor &ink, qreal ratio, int step)
{
    struct Drawn {
        QSize size;
        QRgb ink;
        qreal ratio;
        int step;
        QImage image;
    };
    static QList<Drawn> drawn;
    for (const Drawn &one : std::as_const(drawn)) {
        if (one.size == size && one.ink == ink.rgba() && one.ratio == ratio && one.step == step)
            return one.image;
    }
    if (drawn.size() >= 4 * steps)
        drawn.removeFirst();
    QImage image((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawStep(painter, QRectF(QPointF(0, 0), QSizeF(size)), ink, step);
    painter.end();
    drawn.append({size, ink.rgba(), ratio, step, std::move(image)});
    return drawn.constLast().image;
}

} // namespace

PaneSpinner::PaneSpinner(int edge, QWidget *parent) : QWidget(parent), m_edge(edge)
{
    setFixedSize(edge, edge);
    setAccessibleName(QStringLiteral("…"));
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        advance();
        armTimer();
    });
}

void PaneSpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0), drawnStep(size(), palette().color(QPalette::WindowText), devicePixelRatioF(),
                                               int(m_shownStep % steps)));
}

void PaneSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_clock.start();
    m_shownStep = 0;
    // The window's paints are watched to draw a due step with them.
    if (m_window != window()) {
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = window();
        m_window->installEventFilter(this);
    }
    armTimer();
}

void PaneSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = nullptr;
}

bool PaneSpinner::eventFilter(QObject *watched, QEvent *event)
{
    // The window is about to paint what changed: a region marked now is
    // painted in the same pass.
    if (watched == m_window && event->type() == QEvent::UpdateRequest && isVisible())
        advance();
    return QWidget::eventFilter(watched, event);
}

void PaneSpinner::advance()
{
    const qint64 due = dueStep();
    if (due == m_shownStep)
        return;
    m_shownStep = due;
    update();
}

void PaneSpinner::armTimer()
{
    // Wakes a little after the next step begins, in case nothing else
    // painted it by then.
    const qint64 elapsed = m_clock.elapsed();
    const qint64 nextStep = m_shownStep < dueStep() ? dueStep() : m_shownStep + 1;
    m_timer.start(int(qMax<qint64>(1, nextStep * stepMs + foldMs - elapsed)));
}
