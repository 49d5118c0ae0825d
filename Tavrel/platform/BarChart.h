#pragma once

#include <QBrush>
#include <QColor>
#include <QList>
#include <QLocale>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QGraphicsView;
class QWidget;

// A chart of stacked bars, one bar per category, over a category axis and
// beside a value axis, with its legend under it. Made by the charts part
// (ProgramParts::charts), opened when a chart is first made rather than at
// every launch; driven through plain Qt types, as the part sees none of the
// program's own code. Main thread only.
class BarChart {
public:
    // What the chart keeps whatever it shows.
    struct Look {
        QString name; // the view's object name
        int height = 0;
        // Value axis figures grouped as the content's locale writes them.
        bool localizedNumbers = false;
    };
    struct Set {
        QString name;
        QBrush brush;
        QList<double> values; // one per category
    };
    struct Content {
        QList<Set> sets;
        double barWidth = 0.5;
        qsizetype categories = 0;
        // The text under a category; every few categories have one.
        std::function<QString(qsizetype)> label;
        // The value axis reaches nice numbers over `highest`.
        double highest = 0;
        int ticks = 5;
        QColor labelColor;
        std::optional<QColor> gridColor; // the value axis' grid, Qt's own when absent
        bool axisLines = true;
        bool legend = true;
        QColor legendColor;
        std::optional<QLocale> locale;
    };

    virtual ~BarChart() = default;

    // The chart's widget, which owns this object: deleted with its parent.
    virtual QGraphicsView *view() = 0;
    // Replaces the bars and axes.
    virtual void show(const Content &content) = 0;
    // No bars and no axes.
    virtual void clear() = 0;
    // The bars shown with other heights (per set, per category) and the value
    // axis fitted again; only the bars that changed move. False, and nothing
    // changed, when the chart does not hold bars of that shape.
    virtual bool setHeights(const QList<QList<double>> &heights, double highest) = 0;
    virtual qsizetype setCount() const = 0;
    // In the view's coordinates.
    virtual QRectF plotArea() const = 0;
    // A value (category index, height) to its place in the view, and back.
    virtual QPointF mapToPosition(QPointF value) const = 0;
    virtual QPointF mapToValue(QPointF position) const = 0;
    // The category axis' texts, as shown.
    virtual QStringList axisLabels() const = 0;
    // The bars as shown: per set, its name, brush and heights.
    virtual QList<Set> sets() const = 0;
    // The value axis' marks, from 0 to its top; none without bars.
    virtual QList<double> scale() const = 0;
    virtual bool legendVisible() const = 0;
    // Called whenever the plot moves or changes size.
    virtual void setPlotAreaChanged(std::function<void()> changed) = 0;
};

// The function of the charts part: a new chart in a view made in `parent`.
// A C name, found by name; C++ types, as both sides are built together
// against the same Qt.
extern "C" BarChart *tavrel_charts_bar_chart(const BarChart::Look &look, QWidget *parent);
