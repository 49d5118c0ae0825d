#include "Tavrel/pane/widgets/PaneSpinner.h"

#include <QEvent>
#include <QPainter>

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
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = palette().color(QPalette::WindowText);
    const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    ink.setAlphaF(0.15f);
    painter.setPen(QPen(ink, 1.6));
    painter.drawEllipse(ring);
    ink.setAlphaF(0.6f);
    painter.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    const int angle = int((m_shownStep * 30) % 360);
    painter.drawArc(ring, -angle * 16, 100 * 16);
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
