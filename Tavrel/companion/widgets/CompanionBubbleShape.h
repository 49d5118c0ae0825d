#pragma once

#include "Tavrel/companion/CompanionTailEdge.h"

#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

// The balloon's tail: a curved point whose two flanks differ, drawn in a
// rectangle with the tip at the middle of its bottom edge.
namespace CompanionBubbleShape {

inline constexpr QSizeF tailSize{18, 11};

QPainterPath path(QSizeF size = tailSize);
// Where the centre of the tail's frame goes on a card of `card` size
// (origin at its top-left, y down): at least 20 points from the corners.
QPointF tailCentre(CompanionTailEdge edge, double anchor, QSizeF card);
// The tail's turn about its centre, in degrees clockwise.
double tailRotation(CompanionTailEdge edge);

} // namespace CompanionBubbleShape
