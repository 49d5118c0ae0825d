#include "Tavrel/pane/widgets/PaneSpinner.h"

#include <QPainter>

PaneSpinner::PaneSpinner(int edge, QWidget *parent) : QWidget(parent), m_edge(edge)
{
    setFixedSize(edge, edge);
    setAccessibleName(QStringLiteral("…"));
    m_timer.setInterval(60);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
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
    painter.drawArc(ring, -m_angle * 16, 100 * 16);
}

void PaneSpinner::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void PaneSpinner::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
