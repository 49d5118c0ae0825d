/*
 * Computes where the pet, its balloon and its walks go, as pure functions without shared state.
 * The balloon and walk functions first choose a wished position, then pass it through clamped(),
 * which has the last word on staying inside the area.
 */
#include "Tavrel/companion/CompanionGeometry.h"

#include <algorithm>
#include <cmath>

namespace CompanionGeometry {

double validSize(double requested)
{
    // Tested before the clamp, which would let NaN through and turn infinity into 200.
    if (!std::isfinite(requested))
        return defaultSize;
    return std::clamp(requested, minimumSize, maximumSize);
}

QPointF clamped(QPointF origin, QSizeF size, const QRectF &bounds)
{
    const double minX = bounds.x(), minY = bounds.y();
    const double maxX = bounds.x() + bounds.width(), maxY = bounds.y() + bounds.height();
    double x = std::isfinite(origin.x()) ? origin.x() : minX;
    double y = std::isfinite(origin.y()) ? origin.y() : minY;
    // The inner max covers a panel wider than the bounds: with bounds 0 to 100 and a width of 148
    // the upper limit would be -48, so it becomes 0 and the panel sticks to the left edge.
    x = std::min(std::max(x, minX), std::max(minX, maxX - size.width()));
    y = std::min(std::max(y, minY), std::max(minY, maxY - size.height()));
    return {x, y};
}

double distance(QPointF point, const QRectF &rect)
{
    const double minX = rect.x(), minY = rect.y();
    const double maxX = rect.x() + rect.width(), maxY = rect.y() + rect.height();
    // At most one of the two differences is positive on an axis; between the edges the 0 wins.
    const double dx = std::max({minX - point.x(), 0.0, point.x() - maxX});
    const double dy = std::max({minY - point.y(), 0.0, point.y() - maxY});
    return dx * dx + dy * dy;
}

std::optional<qsizetype> nearestScreen(QPointF origin, QSizeF size, const QList<QRectF> &frames)
{
    // Squared distances are enough to rank the screens. An empty list returns nothing.
    const QPointF centre(origin.x() + size.width() / 2, origin.y() + size.height() / 2);
    std::optional<qsizetype> best;
    double bestDistance = 0;
    for (qsizetype index = 0; index < frames.size(); ++index) {
        const double d = distance(centre, frames[index]);
        if (!best || d < bestDistance) {
            best = index;
            bestDistance = d;
        }
    }
    return best;
}

QRectF bubble(const QRectF &pet, QSizeF size, const QRectF &visible)
{
    // Leaves the 8-point margin on both sides, but never falls below 1 on a tiny screen.
    const double w = std::max(1.0, std::min(size.width(), visible.width() - 16));
    const double h = std::max(1.0, std::min(size.height(), visible.height() - 16));
    const double petMaxY = pet.y() + pet.height();
    const double petMidY = pet.y() + pet.height() / 2;
    double x = pet.x() + pet.width() / 2 - w / 2;
    double y = petMaxY + 8;
    // No room above. For a pet of side 148 at (600, 600) on a 1000 by 800 area, a 260 by 100
    // balloon would reach 856, so it goes left to (330, 624). A pet at x = 100 would give -170, so
    // the balloon goes right, to 258.
    if (visible.y() + visible.height() < petMaxY + 8 + h) {
        x = pet.x() - w - 10;
        y = petMidY - h / 2;
        if (x < visible.x())
            x = pet.x() + pet.width() + 10;
    }
    const QRectF inset = visible.adjusted(8, 8, -8, -8);
    const QPointF origin = clamped({x, y}, {w, h}, inset);
    return {origin, QSizeF(w, h)};
}

QPointF walkTarget(QPointF origin, QSizeF size, const QRectF &visible, double variation)
{
    const double v = std::isfinite(variation) ? std::clamp(variation, 0.0, 1.0) : 0.5;
    const double room = std::max(0.0, visible.width() - size.width());
    // Three tenths of the free width, held between 90 and 320 but never more than the room. A room
    // of 1292 gives 320, and a variation of 0.5 then makes a step of 264.
    const double span = std::min(room, std::max(90.0, std::min(320.0, 0.3 * room)));
    const double step = span * (0.65 + 0.35 * v);
    const double rightRoom = visible.x() + visible.width() - size.width() - origin.x();
    const double leftRoom = origin.x() - visible.x();
    // A side needs 45 points to be worth walking to; when both have them, the variation decides.
    // With neither, the walk goes left and the clamp shortens it.
    const bool right = rightRoom >= 45 && (leftRoom < 45 || v >= 0.5);
    const QPointF target(right ? origin.x() + step : origin.x() - step, visible.y() + 8);
    return clamped(target, size, visible);
}

bool isDrag(QPointF from, QPointF to)
{
    return std::hypot(to.x() - from.x(), to.y() - from.y()) >= 4;
}

QRectF toDesktop(const QRectF &yUp, double primaryHeight)
{
    // The upper edge becomes the origin: with a primary height of 900, y = 100 and height 148 give
    // 652, and converting again gives 100.
    return {yUp.x(), primaryHeight - yUp.y() - yUp.height(), yUp.width(), yUp.height()};
}

QRectF fromDesktop(const QRectF &desktop, double primaryHeight)
{
    return toDesktop(desktop, primaryHeight);
}

QPointF toDesktop(QPointF yUp, double primaryHeight)
{
    return {yUp.x(), primaryHeight - yUp.y()};
}

} // namespace CompanionGeometry
