/*
 * Draws a speech balloon and computes the matching window areas. The card is the widget's
 * rectangle less its margin, and the tail is placed on it by the edge and anchor last set.
 * region() and paintEvent() build card and tail by the same steps, so a change to one must be made
 * in the other. Appearance changes update the text palette and trigger a repaint.
 */
#include "Tavrel/companion/widgets/CompanionBalloon.h"

#include "Tavrel/companion/widgets/CompanionBubbleShape.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QVBoxLayout>

CompanionBalloon::Colours CompanionBalloon::colours(bool dark)
{
    if (dark)
        return {QColor::fromRgbF(0.13f, 0.15f, 0.16f), QColor::fromRgbF(1, 1, 1, 0.14f),
                QColor::fromRgbF(0, 0, 0, 0.25f)};
    return {QColor::fromRgbF(0.985f, 0.976f, 0.945f), QColor::fromRgbF(0.49f, 0.58f, 0.55f, 0.28f),
            QColor::fromRgbF(0, 0, 0, 0.12f)};
}

CompanionBalloon::CompanionBalloon(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(this);
    // Content starts 12 + 16 = 28 points from the widget's edge: first the room for shadow and
    // tail, then the card's padding.
    layout->setContentsMargins(margin + padding, margin + padding, margin + padding, margin + padding);
    followAppearance();
    connect(&TavrelAppearance::shared(), &TavrelAppearance::changed, this, &CompanionBalloon::followAppearance);
}

// The layout reparents the widget to the balloon. A second call adds another widget below the
// first instead of replacing it.
void CompanionBalloon::setContent(QWidget *content)
{
    layout()->addWidget(content);
}

// Only stores the values and schedules a repaint. A region or shape obtained earlier still
// describes the old tail and must be requested again.
void CompanionBalloon::setTail(CompanionTailEdge edge, double anchor)
{
    m_edge = edge;
    m_anchor = anchor;
    update();
}

bool CompanionBalloon::dark() const
{
    return TavrelAppearance::shared().dark();
}

QRectF CompanionBalloon::card() const
{
    return QRectF(rect()).adjusted(margin, margin, -margin, -margin);
}

QRegion CompanionBalloon::region() const
{
    const QRectF box = card();
    QPainterPath outline;
    outline.addRoundedRect(box, radius, radius);
    // The tail as painted, with the strip it reaches into the card.
    const QSizeF tail = CompanionBubbleShape::tailSize;
    // The steps apply to a point in reverse order: the tail's box is first centred on the origin,
    // then turned, then moved to its place on the card. Rotating before centring would swing it
    // off the edge.
    QTransform place;
    place.translate(box.left(), box.top());
    const QPointF centre = CompanionBubbleShape::tailCentre(m_edge, m_anchor, box.size());
    place.translate(centre.x(), centre.y());
    place.rotate(CompanionBubbleShape::tailRotation(m_edge));
    place.translate(-tail.width() / 2, -tail.height() / 2);
    QPainterPath reach;
    // The strip runs from y = -1 to 0.5, overlapping both card and tail, so the union is one
    // connected outline.
    reach.addRect(QRectF(0, -1, tail.width(), 1.5));
    const QPainterPath shape = outline.united(place.map(CompanionBubbleShape::path(tail).united(reach)));
    // Converting to a polygon rounds the curve to whole pixels.
    return QRegion(shape.toFillPolygon().toPolygon(), Qt::WindingFill);
}

// Intersecting the region with its four one-pixel shifts keeps a pixel only if its left, right,
// upper and lower neighbours are in the region too. A row 10 pixels wide inside the balloon thus
// keeps 8.
QRegion CompanionBalloon::shape() const
{
    const QRegion full = region();
    return full.intersected(full.translated(1, 0))
        .intersected(full.translated(-1, 0))
        .intersected(full.translated(0, 1))
        .intersected(full.translated(0, -1));
}

// Called once by the constructor, since the signal reports only later changes.
void CompanionBalloon::followAppearance()
{
    // Text inside follows the balloon's scheme, not the desktop's.
    QPalette colours = palette();
    const QColor text = dark() ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x1d, 0x1d, 0x1f);
    colours.setColor(QPalette::WindowText, text);
    colours.setColor(QPalette::Text, text);
    setPalette(colours);
    update();
}

void CompanionBalloon::paintEvent(QPaintEvent *)
{
    const Colours scheme = colours(dark());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = card();
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    // A soft shadow 5 points down: a few widening translucent strokes.
    for (int step = 4; step >= 1; --step) {
        // Each of the four strokes gets a quarter of the shadow's alpha, 0.12 / 4 = 0.03 in the
        // light scheme. They overlap most near the edge, so the shade fades outwards. The widest,
        // 12 points, reaches 6 beyond the path; with the shift of 5 that makes 11, within the
        // margin of 12.
        QColor shade = scheme.shadow;
        shade.setAlphaF(shade.alphaF() / 4);
        painter.setPen(QPen(shade, step * 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape.translated(0, 5));
    }
    // The opaque fill is painted after the shadow and hides the part of it that falls inside the
    // card.
    painter.setPen(Qt::NoPen);
    painter.setBrush(scheme.fill);
    painter.drawPath(shape);
    painter.setPen(QPen(scheme.outline, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    // The tail over the outline, without one of its own.
    const QPointF centre = box.topLeft() + CompanionBubbleShape::tailCentre(m_edge, m_anchor, box.size());
    // From here on the painter works in the tail's own coordinates, so anything drawn in widget
    // coordinates must come before this.
    painter.translate(centre);
    painter.rotate(CompanionBubbleShape::tailRotation(m_edge));
    const QSizeF tail = CompanionBubbleShape::tailSize;
    painter.translate(-tail.width() / 2, -tail.height() / 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(scheme.fill);
    // Reach one point into the card so no seam shows along the outline.
    painter.drawRect(QRectF(0, -1, tail.width(), 1.5));
    painter.drawPath(CompanionBubbleShape::path(tail));
}
