#pragma once

#include "Tavrel/platform/BarChart.h"

#include <QString>

class QWidget;

namespace BarCharts {

// A chart from the charts part, opened at the first chart; when the part
// cannot be opened, a view that says so in the chart's place.
BarChart *make(const BarChart::Look &look, QWidget *parent);

// Opens the charts part on a worker, for a view that will make its chart a
// few turns later: `make` then finds it open instead of loading it itself.
void prepare();

// The view that stands in for a chart: `why` in the chart's place, no bars.
BarChart *unavailable(const QString &why, const BarChart::Look &look, QWidget *parent);

} // namespace BarCharts
