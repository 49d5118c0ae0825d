/*
 * Computes the balloon tail's outline, place and turn as pure functions of size, edge and anchor.
 * The outline points down, so tailRotation() turns it clockwise by 90 for the left edge and -90
 * for the right.
 */
#include "Tavrel/companion/widgets/CompanionBubbleShape.h"

#include <algorithm>

namespace CompanionBubbleShape {

QPainterPath path(QSizeF size)
{
    const double w = size.width(), h = size.height();
    QPainterPath tail(QPointF(0, 0));
    tail.quadTo(QPointF(w * 0.25, h * 0.8), QPointF(w * 0.5, h));
    tail.quadTo(QPointF(w * 0.65, h * 0.55), QPointF(w, 0));
    tail.closeSubpath();
    return tail;
}

QPointF tailCentre(CompanionTailEdge edge, double anchor, QSizeF card)
{
    const double w = card.width(), h = card.height();
    switch (edge) {
    case CompanionTailEdge::left:
        // The anchor runs upwards while y runs down: on a card 100 high, 0.25 gives 75, and 0.9
        // gives 10, raised to 20.
        return {-4, std::min(h - 20, std::max(20.0, h * (1 - anchor)))};
    case CompanionTailEdge::right:
        return {w + 4, std::min(h - 20, std::max(20.0, h * (1 - anchor)))};
    case CompanionTailEdge::bottom:
        break;
    }
    return {std::min(w - 20, std::max(20.0, w * anchor)), h + 4};
}

double tailRotation(CompanionTailEdge edge)
{
    switch (edge) {
    case CompanionTailEdge::left:
        return 90;
    case CompanionTailEdge::right:
        return -90;
    case CompanionTailEdge::bottom:
        break;
    }
    return 0;
}

} // namespace CompanionBubbleShape
