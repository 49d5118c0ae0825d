// Built as a part of its own (ProgramParts::charts), opened when a chart is
// first made. The chart is plain scene items laid out here: a stacked bar
// chart needs rectangles, a few texts and rules, where a general charts
// library made an object, its connections and a rich-text document for each
// bar and text, and laid them out again at each change.
#include "Tavrel/platform/BarChart.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace {

// A nice number of the form 1, 2 or 5 times a power of ten: at least `x`
// when `ceiling`, the nearest otherwise.
double niceNumber(double x, bool ceiling)
{
    const double power = std::pow(10.0, std::floor(std::log10(x)));
    const double q = x / power;
    double nice = 10;
    if (ceiling)
        nice = q <= 1 ? 1 : q <= 2 ? 2 : q <= 5 ? 5 : 10;
    else
        nice = q < 1.5 ? 1 : q < 3 ? 2 : q < 7 ? 5 : 10;
    return nice * power;
}

// The value axis from 0 to nice numbers over the highest bar, with about
// `ticks` marks. The marks are written as whole numbers, as the charts
// count (calls, tokens): a step is at least 1, so that no two marks read
// the same.
struct Scale {
    double max = 1;
    int ticks = 2;
    bool operator==(const Scale &) const = default;
    // The value at mark `tick`, from 0 at the first to `max` at the last.
    double mark(int tick) const { return max * tick / std::max(1, ticks - 1); }
};

Scale niceScale(double highest, int ticks)
{
    const double top = std::isfinite(highest) && highest > 0 ? highest : 1;
    const double range = niceNumber(top, true);
    const double step = std::max(1.0, niceNumber(range / std::max(1, ticks - 1), false));
    const double steps = std::ceil(top / step);
    return {steps * step, int(steps) + 1};
}

constexpr double labelGap = 6;
constexpr double legendGap = 10;
constexpr double legendSpacing = 14;

class QtBarChart : public QGraphicsView, public BarChart {
    struct LegendEntry {
        QGraphicsRectItem *mark = nullptr;
        QGraphicsSimpleTextItem *text = nullptr;
    };

public:
    QtBarChart(const Look &look, QWidget *parent) : QGraphicsView(parent), m_localized(look.localizedNumbers)
    {
        setObjectName(look.name);
        setFixedHeight(look.height);
        setStyleSheet(QStringLiteral("QGraphicsView#%1 { background: transparent; }").arg(look.name));
        setFrameShape(QFrame::NoFrame);
        // What is laid over the chart (its owner's detail) writes as over the
        // window, not as over a text field.
        setBackgroundRole(QPalette::Window);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Its owners follow the pointer themselves: the scene would look up
        // the items under it at every move for hover effects nobody uses.
        setInteractive(false);
        m_scene = new QGraphicsScene(this);
        // A few hundred items placed at each layout: an index would be
        // rebuilt for every move of them, and its look-ups save nothing.
        m_scene->setItemIndexMethod(QGraphicsScene::NoIndex);
        // Set at each layout to the view's size; never grown to the items.
        m_scene->setSceneRect(QRectF(QPointF(), QSizeF(viewport()->size())));
        setScene(m_scene);
        // Bars, rules and legend marks are upright rectangles and lines,
        // drawn on whole pixels; texts keep the view's smoothing.
    }

    QGraphicsView *view() override { return this; }

    void clear() override
    {
        m_content = Content();
        m_values.clear();
        m_scale = Scale();
        m_shown = false;
        m_plot = QRectF();
        // Its own items only: the scene may hold others' (the view is
        // theirs to draw over).
        for (const QList<QGraphicsRectItem *> &bars : std::as_const(m_bars))
            qDeleteAll(bars);
        m_bars.clear();
        qDeleteAll(m_valueLabels);
        m_valueLabels.clear();
        qDeleteAll(m_grid);
        m_grid.clear();
        qDeleteAll(m_axes);
        m_axes.clear();
        qDeleteAll(m_categoryLabels);
        m_categoryLabels.clear();
        m_categoryIndexes.clear();
        for (const LegendEntry &entry : std::as_const(m_legend)) {
            delete entry.mark;
            delete entry.text;
        }
        m_legend.clear();
        m_laidOut = true;
    }

    void show(const Content &content) override
    {
        clear();
        m_content = content;
        m_content.label = nullptr;
        m_shown = true;
        m_legendVisible = content.legend;
        for (const Set &set : content.sets) {
            QList<double> values = set.values;
            values.resize(content.categories, 0.0);
            m_values.append(values);
        }
        m_scale = niceScale(content.highest, content.ticks);
        const qsizetype step = std::max<qsizetype>(1, (content.categories + 4) / 5);
        for (qsizetype i = 0; i < content.categories; i += step) {
            const QString text = content.label(i);
            // The axis holds a text once.
            bool known = false;
            for (const QGraphicsSimpleTextItem *label : std::as_const(m_categoryLabels))
                known = known || label->text() == text;
            if (known)
                continue;
            m_categoryLabels.append(textItem(text, content.labelColor));
            m_categoryIndexes.append(i);
        }
        for (qsizetype s = 0; s < content.sets.size(); ++s) {
            QList<QGraphicsRectItem *> bars;
            bars.reserve(content.categories);
            for (qsizetype i = 0; i < content.categories; ++i) {
                auto *bar = new QGraphicsRectItem;
                bar->setPen(Qt::NoPen);
                bar->setBrush(content.sets[s].brush);
                m_scene->addItem(bar);
                bars.append(bar);
            }
            m_bars.append(bars);
        }
        if (content.legend) {
            for (const Set &set : content.sets) {
                auto *mark = new QGraphicsRectItem;
                mark->setPen(Qt::NoPen);
                mark->setBrush(set.brush);
                m_scene->addItem(mark);
                m_legend.append({mark, textItem(set.name, content.legendColor)});
            }
        }
        makeScaleItems();
        // Laid out in a turn of its own, at the size the view has then: the
        // view may still be given its size in this one.
        m_laidOut = false;
        QMetaObject::invokeMethod(
            this, [this] { layOutIfNeeded(); }, Qt::QueuedConnection);
    }

    bool setHeights(const QList<QList<double>> &heights, double highest) override
    {
        if (!m_shown || heights.size() != m_values.size() || m_values.isEmpty())
            return false;
        for (qsizetype s = 0; s < heights.size(); ++s) {
            if (heights[s].size() != m_values[s].size())
                return false;
        }
        const Scale scale = niceScale(highest, m_content.ticks);
        const bool rescaled = scale != m_scale;
        QList<qsizetype> changed;
        for (qsizetype i = 0; i < m_content.categories; ++i) {
            for (qsizetype s = 0; s < heights.size(); ++s) {
                if (heights[s][i] != m_values[s][i]) {
                    changed.append(i);
                    break;
                }
            }
        }
        for (qsizetype s = 0; s < heights.size(); ++s)
            m_values[s] = heights[s];
        if (rescaled) {
            // Other figures beside the plot, maybe wider: all laid out again.
            m_scale = scale;
            makeScaleItems();
            m_laidOut = false;
            layOutIfNeeded();
        } else if (m_laidOut) {
            for (qsizetype i : std::as_const(changed))
                placeBars(i);
        }
        return true;
    }

    qsizetype setCount() const override { return m_shown ? m_content.sets.size() : 0; }

    // Asked before the turn that lays new bars out, the places are those of
    // the new bars: laid out now, at the view's size.
    QRectF plotArea() const override
    {
        const_cast<QtBarChart *>(this)->layOutForQuery();
        return m_plot;
    }

    QPointF mapToPosition(QPointF value) const override
    {
        const_cast<QtBarChart *>(this)->layOutForQuery();
        if (m_plot.isEmpty() || m_content.categories <= 0)
            return {};
        const double slot = m_plot.width() / double(m_content.categories);
        return {m_plot.left() + (value.x() + 0.5) * slot, heightAt(value.y())};
    }

    QPointF mapToValue(QPointF position) const override
    {
        const_cast<QtBarChart *>(this)->layOutForQuery();
        if (m_plot.isEmpty() || m_content.categories <= 0)
            return {};
        const double slot = m_plot.width() / double(m_content.categories);
        return {(position.x() - m_plot.left()) / slot - 0.5,
                (m_plot.bottom() - position.y()) / m_plot.height() * m_scale.max};
    }

    QStringList axisLabels() const override
    {
        QStringList labels;
        for (const QGraphicsSimpleTextItem *label : m_categoryLabels)
            labels << label->text();
        return labels;
    }

    QList<Set> sets() const override
    {
        QList<Set> result;
        for (qsizetype s = 0; s < m_values.size(); ++s)
            result.append({m_content.sets[s].name, m_content.sets[s].brush, m_values[s]});
        return result;
    }

    QList<double> scale() const override
    {
        if (!m_shown)
            return {};
        QList<double> marks;
        for (int tick = 0; tick < m_scale.ticks; ++tick)
            marks.append(m_scale.mark(tick));
        return marks;
    }

    bool legendVisible() const override { return m_legendVisible; }

    void setPlotAreaChanged(std::function<void()> changed) override { m_plotAreaChanged = std::move(changed); }

protected:
    bool event(QEvent *event) override
    {
        // Frameless over a transparent background: the frame's paint would
        // set a painter up over the plot for nothing at each of its repaints,
        // the pointer's too.
        if (event->type() == QEvent::Paint && frameShape() == QFrame::NoFrame)
            return true;
        return QGraphicsView::event(event);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QGraphicsView::resizeEvent(event);
        m_laidOut = false;
        layOutIfNeeded();
    }

private:
    QGraphicsSimpleTextItem *textItem(const QString &text, const QColor &color)
    {
        auto *item = new QGraphicsSimpleTextItem(text);
        item->setFont(font());
        item->setBrush(color.isValid() ? color : palette().color(QPalette::WindowText));
        m_scene->addItem(item);
        return item;
    }

    // The value axis' texts and rules, for the scale shown.
    void makeScaleItems()
    {
        qDeleteAll(m_valueLabels);
        m_valueLabels.clear();
        qDeleteAll(m_grid);
        m_grid.clear();
        const QLocale locale = m_localized ? m_content.locale.value_or(QLocale()) : QLocale::c();
        QColor grid = m_content.gridColor.value_or(m_content.labelColor);
        if (!m_content.gridColor)
            grid.setAlphaF(0.25);
        for (int tick = 0; tick < m_scale.ticks; ++tick) {
            const double value = m_scale.mark(tick);
            m_valueLabels.append(textItem(locale.toString(value, 'f', 0), m_content.labelColor));
            auto *rule = new QGraphicsLineItem;
            rule->setPen(QPen(grid, 1));
            // Under the bars.
            rule->setZValue(-1);
            m_scene->addItem(rule);
            m_grid.append(rule);
        }
        if (m_content.axisLines && m_axes.isEmpty()) {
            QColor line = m_content.labelColor;
            line.setAlphaF(0.5);
            for (int axis = 0; axis < 2; ++axis) {
                auto *rule = new QGraphicsLineItem;
                rule->setPen(QPen(line, 1));
                rule->setZValue(1);
                m_scene->addItem(rule);
                m_axes.append(rule);
            }
        }
    }

    double heightAt(double value) const { return m_plot.bottom() - value / m_scale.max * m_plot.height(); }

    void placeBars(qsizetype i)
    {
        const double slot = m_plot.width() / double(m_content.categories);
        const double width = slot * m_content.barWidth;
        const double left = m_plot.left() + (double(i) + 0.5) * slot - width / 2;
        double base = 0;
        for (qsizetype s = 0; s < m_bars.size(); ++s) {
            const double value = std::max(0.0, m_values[s][i]);
            // Inside the plot, whatever the heights given with the scale.
            const double top = std::max(m_plot.top(), heightAt(base + value));
            const double bottom = std::max(m_plot.top(), heightAt(base));
            m_bars[s][i]->setRect(QRectF(left, top, width, bottom - top));
            base += value;
        }
    }

    void layOutForQuery()
    {
        if (m_laidOut)
            return;
        // Its owner asks while placing what it lays over the plot: told of
        // the new plot after it is done, not in the midst of it.
        m_querying = true;
        layOutIfNeeded();
        m_querying = false;
    }

    void layOutIfNeeded()
    {
        if (m_laidOut)
            return;
        m_laidOut = true;
        const QSizeF size = viewport()->size();
        // The scene is the view's size: the view's size hint follows it, and
        // a hint of another size would lay the page out again.
        m_scene->setSceneRect(QRectF(QPointF(), size));
        const QRectF before = m_plot;
        if (!m_shown || size.isEmpty())
            m_plot = QRectF();
        else
            layOut(size);
        if (m_plot == before || !m_plotAreaChanged)
            return;
        if (m_querying)
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (m_plotAreaChanged)
                        m_plotAreaChanged();
                },
                Qt::QueuedConnection);
        else
            m_plotAreaChanged();
    }

    void layOut(const QSizeF &size)
    {
        const QFontMetricsF metrics(font());
        const double line = metrics.height();
        double labelsWidth = 0;
        for (const QGraphicsSimpleTextItem *label : std::as_const(m_valueLabels))
            labelsWidth = std::max(labelsWidth, label->boundingRect().width());
        double legendWidth = 0;
        const double mark = std::round(line * 0.5);
        for (const LegendEntry &entry : std::as_const(m_legend))
            legendWidth += (legendWidth > 0 ? legendSpacing : 0) + mark + 4 + entry.text->boundingRect().width();
        const double legendHeight = m_legend.isEmpty() ? 0 : line + legendGap;
        const double top = std::ceil(line / 2);
        const double left = std::ceil(labelsWidth + labelGap);
        const double bottom = size.height() - std::ceil(line + 4 + legendHeight);
        m_plot = QRectF(left, top, std::max(1.0, size.width() - left - 1), std::max(1.0, bottom - top));

        for (int tick = 0; tick < m_valueLabels.size(); ++tick) {
            const double y = std::round(heightAt(m_scale.mark(tick))) + 0.5;
            QGraphicsSimpleTextItem *label = m_valueLabels[tick];
            const QRectF box = label->boundingRect();
            label->setPos(left - labelGap - box.width(), y - box.height() / 2);
            m_grid[tick]->setLine(m_plot.left(), y, m_plot.right(), y);
        }
        if (m_axes.size() == 2) {
            m_axes[0]->setLine(m_plot.left() + 0.5, m_plot.top(), m_plot.left() + 0.5, m_plot.bottom());
            m_axes[1]->setLine(m_plot.left(), m_plot.bottom() + 0.5, m_plot.right(), m_plot.bottom() + 0.5);
        }
        for (qsizetype i = 0; i < m_categoryLabels.size(); ++i) {
            QGraphicsSimpleTextItem *label = m_categoryLabels[i];
            const double x = mapToPosition(QPointF(double(m_categoryIndexes[i]), 0)).x();
            label->setPos(std::round(x - label->boundingRect().width() / 2), m_plot.bottom() + 4);
        }
        for (qsizetype i = 0; i < m_content.categories; ++i)
            placeBars(i);
        double x = std::round((size.width() - legendWidth) / 2);
        const double y = m_plot.bottom() + 4 + line + legendGap;
        for (const LegendEntry &entry : std::as_const(m_legend)) {
            entry.mark->setRect(QRectF(x, std::round(y + (line - mark) / 2), mark, mark));
            entry.text->setPos(x + mark + 4, y);
            x += mark + 4 + entry.text->boundingRect().width() + legendSpacing;
        }
    }

    QGraphicsScene *m_scene = nullptr;
    bool m_localized = false;
    Content m_content;
    bool m_shown = false;
    bool m_legendVisible = true;
    bool m_laidOut = true;
    bool m_querying = false;
    QList<QList<double>> m_values;
    Scale m_scale;
    QRectF m_plot;
    QList<QList<QGraphicsRectItem *>> m_bars;
    QList<QGraphicsSimpleTextItem *> m_valueLabels;
    QList<QGraphicsLineItem *> m_grid;
    QList<QGraphicsLineItem *> m_axes;
    QList<QGraphicsSimpleTextItem *> m_categoryLabels;
    QList<qsizetype> m_categoryIndexes;
    QList<LegendEntry> m_legend;
    std::function<void()> m_plotAreaChanged;
};

} // namespace

extern "C" Q_DECL_EXPORT BarChart *tavrel_charts_bar_chart(const BarChart::Look &look, QWidget *parent)
{
    return new QtBarChart(look, parent);
}
