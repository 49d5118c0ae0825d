#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include "Tavrel/shell/TavrelPalette.h"

#include <QPainter>
#include <QPainterPath>

UsageCardFrame::UsageCardFrame(double radius, double darkOpacity, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_darkOpacity(darkOpacity)
{
    setAttribute(Qt::WA_StyledBackground, false);
}

void UsageCardFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.fillPath(path, TavrelPalette::card(TavrelPalette::schemeOf(palette()), m_darkOpacity));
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
