/*
 * Gives callers a BarChart either from a separately loaded library or, when that library cannot be
 * opened, as a plain view with the reason written in it. make() asks chartFunctions for the loaded
 * function and calls it; on null it passes the loader's error to unavailable(). open() makes the
 * same request without building a view. Both kinds of chart share one interface, so a caller need
 * not check which it got.
 */
#include "Tavrel/platform/widgets/BarCharts.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ProgramParts.h"

#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QTextDocument>
#include <QTextOption>

namespace {

struct Charts {
    // The pointer type comes from the function's own declaration, so a changed signature is caught
    // when this is compiled.
    decltype(&::tavrel_charts_bar_chart) barChart;
};

const LazyLibrary::Functions<Charts> chartFunctions(
    ProgramParts::charts,
    [](LazyLibrary &library, Charts &functions) {
        functions.barChart = TAVREL_LAZY_FUNCTION(library, tavrel_charts_bar_chart);
    },
    LazyLibrary::Origin::Program);

// Stands in when the charts part cannot be opened: the reason, centred in
// the chart's place, and no bars to point at.
class UnavailableChart : public QGraphicsView, public BarChart {
public:
    UnavailableChart(const QString &why, const Look &look, QWidget *parent) : QGraphicsView(parent)
    {
        setObjectName(look.name);
        setFixedHeight(look.height);
        setFrameShape(QFrame::NoFrame);
        // The selector is tied to the object name set above, so the transparent background stays
        // off child widgets: a name of "sales" gives "QGraphicsView#sales".
        setStyleSheet(QStringLiteral("QGraphicsView#%1 { background: transparent; }").arg(look.name));
        setScene(new QGraphicsScene(this));
        m_text = scene()->addText(why);
        m_text->setDefaultTextColor(palette().color(QPalette::PlaceholderText));
        // Long reasons wrap at this width, and the centring below needs it, since text is aligned
        // within the width it is given.
        m_text->setTextWidth(320);
        QTextOption centred = m_text->document()->defaultTextOption();
        centred.setAlignment(Qt::AlignHCenter);
        m_text->document()->setDefaultTextOption(centred);
        // With the scene no larger than the text, the view's default alignment keeps it in the
        // middle.
        scene()->setSceneRect(m_text->boundingRect());
    }

    QGraphicsView *view() override { return this; }
    void show(const Content &) override {}
    void clear() override {}
    bool setHeights(const QList<QList<double>> &, double) override { return false; }
    qsizetype setCount() const override { return 0; }
    QRectF plotArea() const override { return {}; }
    // Without axes there is no scale to apply, so both mappings return the point unchanged: (3, 5)
    // stays (3, 5).
    QPointF mapToPosition(QPointF value) const override { return value; }
    QPointF mapToValue(QPointF position) const override { return position; }
    QStringList axisLabels() const override { return {}; }
    QList<Set> sets() const override { return {}; }
    QList<double> scale() const override { return {}; }
    bool legendVisible() const override { return false; }
    void setPlotAreaChanged(std::function<void()>) override {}

private:
    QGraphicsTextItem *m_text = nullptr;
};

} // namespace

namespace BarCharts {

BarChart *make(const BarChart::Look &look, QWidget *parent)
{
    if (const Charts *charts = chartFunctions.get())
        return charts->barChart(look, parent);
    return unavailable(chartFunctions.error(), look, parent);
}

void open()
{
    // The result is dropped: a failure shows later, when make() asks again and gets null.
    chartFunctions.get();
}

BarChart *unavailable(const QString &why, const BarChart::Look &look, QWidget *parent)
{
    return new UnavailableChart(L("Le graphique n’est pas disponible : %@", why), look, parent);
}

} // namespace BarCharts
