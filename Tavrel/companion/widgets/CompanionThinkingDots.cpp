/*
 * Animates three dots from the clock rather than from a frame counter. The timer merely asks for
 * repaints; paintEvent reads the time and gets each dot's height from level(), so a late tick
 * costs smoothness and not position. Pausing, showing, hiding and appearance changes all go
 * through updateTimer.
 */
#include "Tavrel/companion/widgets/CompanionThinkingDots.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

CompanionThinkingDots::CompanionThinkingDots(bool paused, QWidget *parent)
    : QWidget(parent), m_paused(paused), m_timer(new QTimer(this))
{
    setAccessibleName(L("Réponse en cours"));
    setFixedHeight(20);
    m_timer->setInterval(70);
    connect(m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &CompanionThinkingDots::updateTimer);
    updateTimer();
}

double CompanionThinkingDots::level(double seconds, int index, bool still)
{
    if (still)
        return 0;
    // One cycle lasts 1.05 s and each dot follows the previous by 0.14 s. Dot 0 peaks at 0.2625 s
    // and dot 1 at 0.4025 s; the negative half of the sine becomes 0, a rest.
    return std::max(0.0, std::sin(2 * (seconds - 0.14 * index) * std::numbers::pi / 1.05));
}

void CompanionThinkingDots::setPaused(bool paused)
{
    m_paused = paused;
    updateTimer();
}

bool CompanionThinkingDots::still() const
{
    return m_paused || TavrelAppearance::shared().reduceMotion();
}

void CompanionThinkingDots::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void CompanionThinkingDots::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateTimer();
}

void CompanionThinkingDots::updateTimer()
{
    if (still() || !isVisible())
        m_timer->stop();
    else
        m_timer->start();
    // Also repaints when the timer stops, so the dots drop to rest instead of freezing halfway up.
    update();
}

void CompanionThinkingDots::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double now = RecordDate::now();
    QColor colour = palette().color(QPalette::WindowText);
    for (int index = 0; index < 3; ++index) {
        const double rise = level(now, index, still());
        QColor dot = colour;
        dot.setAlphaF(float(colour.alphaF() * (0.45 + 0.55 * rise)));
        painter.setBrush(dot);
        painter.drawEllipse(QRectF(index * 11.0, 7 - 3 * rise, 6, 6));
    }
}
