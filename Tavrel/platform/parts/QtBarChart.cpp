// Built as a part of its own (ProgramParts::charts): Qt Charts, with Qt
// OpenGL and OpenGL Widgets behind it, is loaded when a chart is first made
// rather than at every launch.
#include "Tavrel/platform/BarChart.h"

#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QLegend>
#include <QStackedBarSeries>
#include <QValueAxis>

#include <algorithm>

namespace {

// The chart's top: nice numbers over the highest bar, as a new axis has.
void niceScale(QValueAxis *axis, double highest, int ticks)
{
    axis->setRange(0, highest > 0 ? highest : 1);
    axis->setTickCount(ticks);
    axis->applyNiceNumbers();
}

class QtBarChart : public QChartView, public BarChart {
public:
    QtBarChart(const Look &look, QWidget *parent) : QChartView(new QChart, parent)
    {
        m_chart = chart();
        m_chart->setBackgroundVisible(false);
        m_chart->setMargins(QMargins(0, 0, 0, 0));
        m_chart->layout()->setContentsMargins(0, 0, 0, 0);
        m_chart->legend()->setAlignment(Qt::AlignBottom);
        m_chart->setLocalizeNumbers(look.localizedNumbers);
        setObjectName(look.name);
        // Not antialiased: its bars, rules and legend marks are upright
        // rectangles and lines, crisper on whole pixels, and a plot of 90
        // days takes two fifths fewer instructions to draw. Its texts stay
        // smoothed.
        setFixedHeight(look.height);
        setStyleSheet(QStringLiteral("QChartView#%1 { background: transparent; }").arg(look.name));
        setFrameShape(QFrame::NoFrame);
        // Its owners follow the pointer themselves: the scene would look up
        // the bars under it at every move for hover effects nobody uses.
        setInteractive(false);
    }

    QGraphicsView *view() override { return this; }

    void clear() override
    {
        m_chart->removeAllSeries();
        m_series = nullptr;
        for (QAbstractAxis *axis : m_chart->axes()) {
            m_chart->removeAxis(axis);
            delete axis;
        }
    }

    void show(const Content &content) override
    {
        clear();
        auto *series = new QStackedBarSeries;
        series->setBarWidth(content.barWidth);
        m_chart->addSeries(series);
        m_series = series;

        auto *x = new QCategoryAxis;
        x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        const qsizetype count = content.categories;
        const qsizetype step = std::max<qsizetype>(1, (count + 4) / 5);
        for (qsizetype i = 0; i < count; i += step)
            x->append(content.label(i), double(i));
        x->setRange(-0.5, double(count) - 0.5);
        x->setGridLineVisible(false);
        x->setLabelsColor(content.labelColor);
        auto *y = new QValueAxis;
        m_ticks = content.ticks;
        niceScale(y, content.highest, m_ticks);
        y->setLabelFormat(QStringLiteral("%.0f"));
        if (content.locale)
            m_chart->setLocale(*content.locale);
        y->setLabelsColor(content.labelColor);
        if (content.gridColor)
            y->setGridLineColor(*content.gridColor);
        if (!content.axisLines) {
            y->setLineVisible(false);
            x->setLineVisible(false);
        }
        m_chart->addAxis(x, Qt::AlignBottom);
        m_chart->addAxis(y, Qt::AlignLeft);
        series->attachAxis(x);
        series->attachAxis(y);
        // The bars come last, all at once, into a series whose axes are set:
        // the chart lays them out once, where adding the series and then
        // attaching each axis would have laid them out at each step.
        QList<QBarSet *> sets;
        sets.reserve(content.sets.size());
        for (const Set &bars : content.sets) {
            auto *set = new QBarSet(bars.name);
            set->setBrush(bars.brush);
            set->setPen(Qt::NoPen);
            for (double value : bars.values)
                set->append(value);
            sets.append(set);
        }
        series->append(sets);
        m_chart->legend()->setVisible(content.legend);
        m_chart->legend()->setLabelColor(content.legendColor);
    }

    bool setHeights(const QList<QList<double>> &heights, double highest) override
    {
        const QList<QAbstractAxis *> vertical = m_chart->axes(Qt::Vertical);
        auto *y = vertical.isEmpty() ? nullptr : qobject_cast<QValueAxis *>(vertical.first());
        if (!m_series || !y || m_series->count() != heights.size())
            return false;
        const QList<QBarSet *> sets = m_series->barSets();
        for (qsizetype s = 0; s < sets.size(); ++s) {
            if (sets[s]->count() != heights[s].size())
                return false;
        }
        for (qsizetype s = 0; s < sets.size(); ++s) {
            for (qsizetype i = 0; i < heights[s].size(); ++i) {
                if (sets[s]->at(i) != heights[s][i])
                    sets[s]->replace(i, heights[s][i]);
            }
        }
        QValueAxis scale;
        niceScale(&scale, highest, m_ticks);
        if (scale.min() != y->min() || scale.max() != y->max() || scale.tickCount() != y->tickCount()) {
            y->setTickCount(scale.tickCount());
            y->setRange(scale.min(), scale.max());
        }
        return true;
    }

    qsizetype setCount() const override { return m_series ? m_series->count() : 0; }
    QRectF plotArea() const override { return m_chart->plotArea(); }
    QPointF mapToPosition(QPointF value) const override { return m_chart->mapToPosition(value, m_series); }
    QPointF mapToValue(QPointF position) const override { return m_chart->mapToValue(position, m_series); }

    QStringList axisLabels() const override
    {
        QStringList labels;
        for (QAbstractAxis *axis : m_chart->axes(Qt::Horizontal)) {
            if (auto *categories = qobject_cast<QCategoryAxis *>(axis))
                labels += categories->categoriesLabels();
        }
        return labels;
    }

    bool legendVisible() const override { return m_chart->legend()->isVisible(); }

    void setPlotAreaChanged(std::function<void()> changed) override
    {
        QObject::disconnect(m_plotAreaChanged);
        m_plotAreaChanged =
            QObject::connect(m_chart, &QChart::plotAreaChanged, this, [changed = std::move(changed)] { changed(); });
    }

protected:
    bool event(QEvent *event) override
    {
        // Frameless over a transparent background: the frame's paint would
        // set a painter up over the plot for nothing at each of its repaints,
        // the pointer's too.
        if (event->type() == QEvent::Paint && frameShape() == QFrame::NoFrame)
            return true;
        return QChartView::event(event);
    }

private:
    QChart *m_chart = nullptr;
    QStackedBarSeries *m_series = nullptr;
    int m_ticks = 5;
    QMetaObject::Connection m_plotAreaChanged;
};

} // namespace

extern "C" Q_DECL_EXPORT BarChart *tavrel_charts_bar_chart(const BarChart::Look &look, QWidget *parent)
{
    return new QtBarChart(look, parent);
}
