#pragma once

#include <QPointF>
#include <QSizeF>

#include <optional>

// Where the pointer is over a chart: the point in the chart's own
// coordinates (origin top left) when it lies within the bounds, nothing
// otherwise. The left and top edges are inside, the right and bottom ones
// outside, so neighbouring areas never both claim a point.
namespace TavrelChartHover {

std::optional<QPointF> position(QPointF local, QSizeF bounds);

} // namespace TavrelChartHover
