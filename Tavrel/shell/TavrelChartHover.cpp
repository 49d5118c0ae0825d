/*
 * Filters a chart-local point by half-open bounds: at 100 by 50, (0, 0) passes and (100, 10) does
 * not.
 */
#include "Tavrel/shell/TavrelChartHover.h"

namespace TavrelChartHover {

std::optional<QPointF> position(QPointF local, QSizeF bounds)
{
    if (local.x() >= 0 && local.y() >= 0 && local.x() < bounds.width() && local.y() < bounds.height())
        return local;
    return std::nullopt;
}

} // namespace TavrelChartHover
