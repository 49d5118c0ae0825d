/*
 * Paints one bar per count, scaled to the highest, afresh from the stored list at each paint.
 */
#include "TavrelWidgets/SevenDayChart.h"

#include "TavrelWidgets/WidgetStyle.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

SevenDayChart::SevenDayChart(QList<qint64> calls, int height, QWidget *parent)
    : QWidget(parent), m_calls(std::move(calls))
{
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SevenDayChart::paintEvent(QPaintEvent *)
{
    if (m_calls.isEmpty())
        return;
    // At least 1, so that a list of zeros does not divide by zero.
    const qint64 highest = std::max<qint64>(1, *std::max_element(m_calls.begin(), m_calls.end()));
    const qreal slot = qreal(width()) / m_calls.size();
    const qreal barWidth = std::max<qreal>(2, slot * 0.6);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Spans the widget rather than each bar, so short bars show only the darker end.
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, WidgetStyle::teal().lighter(115));
    gradient.setColorAt(1, WidgetStyle::teal().darker(115));
    for (qsizetype i = 0; i < m_calls.size(); ++i) {
        // Negative counts are drawn as zero; 5 calls of a highest 20 in a height of 60 give 15.
        const qreal barHeight = qreal(height()) * qreal(std::max<qint64>(0, m_calls.at(i))) / qreal(highest);
        if (barHeight <= 0)
            continue;
        const QRectF bar(i * slot + (slot - barWidth) / 2, height() - barHeight, barWidth, barHeight);
        QPainterPath path;
        // Half the height at most, so a bar 4 high gets a radius of 2.
        path.addRoundedRect(bar, std::min<qreal>(3, barHeight / 2), std::min<qreal>(3, barHeight / 2));
        painter.fillPath(path, gradient);
    }
}
