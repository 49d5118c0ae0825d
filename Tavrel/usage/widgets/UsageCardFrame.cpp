#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include "Tavrel/shell/TavrelPalette.h"
#include "Tavrel/usage/widgets/UsageRegionPaint.h"

#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>

#include <cmath>

UsageCardFrame::UsageCardFrame(double radius, double darkOpacity, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_darkOpacity(darkOpacity)
{
    setAttribute(Qt::WA_StyledBackground, false);
}

void UsageCardFrame::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QColor fill = TavrelPalette::card(TavrelPalette::schemeOf(palette()), m_darkOpacity);
    // Away from the rounded corners the card is a plain rectangle, covered
    // whole: filled as such, it is what the curve's fill gives there. The
    // chart's pointer repaints only such small parts of it.
    const int corner = int(std::ceil(m_radius));
    const QRegion plain = QRegion(rect().adjusted(corner, 0, -corner, 0)) + rect().adjusted(0, corner, 0, -corner);
    UsageRegionPaint::eachBand(painter, event->region() & plain,
                               [&](const QRect &part) { painter.fillRect(part, fill); });
    const QRegion corners = event->region() - plain;
    if (corners.isEmpty())
        return;
    painter.setClipRegion(corners);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, fill);
}

namespace UsageColors {

QColor teal()
{
    return QColor(0x30, 0xB0, 0xC7);
}

QColor indigo()
{
    return QColor(0x58, 0x56, 0xD6);
}

} // namespace UsageColors
