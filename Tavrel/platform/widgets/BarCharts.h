#pragma once

#include "Tavrel/platform/BarChart.h"

#include <QString>

class QWidget;

namespace BarCharts {

// A chart from the charts part, opened at the first chart; when the part
// cannot be opened, a view that says so in the chart's place.
BarChart *make(const BarChart::Look &look, QWidget *parent);

// Opens the charts part ahead of the first chart, on any thread: the first
// chart then only makes its view.
void open();

// The view that stands in for a chart: `why` in the chart's place, no bars.
BarChart *unavailable(const QString &why, const BarChart::Look &look, QWidget *parent);

} // namespace BarCharts
