#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/widgets/BarCharts.h"

#include <QFile>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QTest>
#include <QWidget>

namespace {

bool chartsLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libQt6Charts.so");
}

QStringList texts(QGraphicsView *view)
{
    QStringList result;
    for (QGraphicsItem *item : view->scene()->items()) {
        if (const auto *text = dynamic_cast<QGraphicsTextItem *>(item))
            result << text->toPlainText();
    }
    return result;
}

BarChart::Content twoSets(qsizetype categories)
{
    BarChart::Content content;
    content.categories = categories;
    for (const char *name : {"Entrants", "Sortants"}) {
        BarChart::Set set{QString::fromUtf8(name), QBrush(Qt::blue), {}};
        for (qsizetype i = 0; i < categories; ++i)
            set.values.append(double(i));
        content.sets.append(set);
    }
    content.label = [](qsizetype i) { return QStringLiteral("j%1").arg(i); };
    content.highest = 2.0 * double(categories - 1);
    return content;
}

// A chart of the activity card's height in a window on screen; null if the
// window never showed.
BarChart *shownChart(QWidget &window)
{
    window.resize(600, 300);
    BarChart *chart = BarCharts::make({QStringLiteral("probeChart"), 230, true}, &window);
    chart->view()->resize(600, 230);
    window.show();
    return QTest::qWaitForWindowExposed(&window) ? chart : nullptr;
}

} // namespace

class BarChartsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chartComesFromItsPartWhenFirstMade();
    void chartShowsAndMovesItsBars_data();
    void chartShowsAndMovesItsBars();
    void pointerOverTheBarsReachesNoItem();
    void missingPartSaysWhyInTheChartsPlace();
};

void BarChartsTest::chartComesFromItsPartWhenFirstMade()
{
    // Qt Charts stays out of the process until the first chart.
    QVERIFY(!chartsLoaded());
    QWidget window;
    BarChart *chart = BarCharts::make({QStringLiteral("probeChart"), 190}, &window);
    QVERIFY(chart);
    QVERIFY(chartsLoaded());
    QGraphicsView *view = chart->view();
    QCOMPARE(view->parentWidget(), &window);
    QCOMPARE(view->objectName(), QStringLiteral("probeChart"));
    QCOMPARE(view->height(), 190);
    // Qt's own view, not the notice that stands in for a missing part.
    QVERIFY(view->inherits("QChartView"));
    QCOMPARE(chart->setCount(), 0);
}

void BarChartsTest::chartShowsAndMovesItsBars_data()
{
    // Every few categories have a label: at most five along the axis.
    QTest::addColumn<int>("categories");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("a week") << 7 << QStringList{"j0", "j2", "j4", "j6"};
    QTest::newRow("three days") << 3 << QStringList{"j0", "j1", "j2"};
    QTest::newRow("ninety days") << 90 << QStringList{"j0", "j18", "j36", "j54", "j72"};
}

void BarChartsTest::chartShowsAndMovesItsBars()
{
    QFETCH(int, categories);
    QFETCH(QStringList, labels);
    QWidget window;
    BarChart *chart = shownChart(window);
    QVERIFY(chart);
    int moved = 0;
    chart->setPlotAreaChanged([&moved] { ++moved; });
    chart->show(twoSets(categories));
    QCOMPARE(chart->setCount(), 2);
    QCOMPARE(chart->axisLabels(), labels);
    QVERIFY(chart->legendVisible());
    QTRY_VERIFY(moved > 0 && !chart->plotArea().isEmpty());
    // A category's place and back.
    const QPointF last = chart->mapToPosition(QPointF(double(categories - 1), 0));
    QVERIFY(chart->plotArea().left() <= last.x() && last.x() <= chart->plotArea().right());
    QCOMPARE(qRound(chart->mapToValue(last).x()), categories - 1);

    // Other heights of the same shape move the bars; another shape is
    // refused and leaves the chart as it was.
    QVERIFY(chart->setHeights({QList<double>(categories, 1.0), QList<double>(categories, 2.0)}, 3.0));
    QVERIFY(!chart->setHeights({QList<double>(categories, 1.0)}, 1.0));
    QVERIFY(!chart->setHeights({QList<double>(categories + 1, 1.0), QList<double>(categories + 1, 1.0)}, 2.0));
    QCOMPARE(chart->setCount(), 2);

    BarChart::Content hidden = twoSets(categories);
    hidden.legend = false;
    chart->show(hidden);
    QVERIFY(!chart->legendVisible());
    chart->clear();
    QCOMPARE(chart->setCount(), 0);
    QVERIFY(chart->axisLabels().isEmpty());
    QVERIFY(!chart->setHeights({QList<double>(categories, 1.0), QList<double>(categories, 2.0)}, 3.0));
}

namespace {

// Over the plot, it counts the pointer events the chart's scene gives it.
class PointerProbe : public QGraphicsRectItem {
public:
    using QGraphicsRectItem::QGraphicsRectItem;
    int events = 0;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent *) override { ++events; }
    void hoverMoveEvent(QGraphicsSceneHoverEvent *) override { ++events; }
    void mousePressEvent(QGraphicsSceneMouseEvent *) override { ++events; }
};

// Counts the pointer moves a widget receives.
class Moves : public QObject {
public:
    explicit Moves(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseMove)
            ++count;
        return false;
    }
};

} // namespace

void BarChartsTest::pointerOverTheBarsReachesNoItem()
{
    // The chart's owners follow the pointer themselves: the pointer crossing
    // the bars is no work for the chart's scene, which has no use for it.
    QWidget window;
    BarChart *chart = shownChart(window);
    QVERIFY(chart);
    chart->show(twoSets(7));
    QTRY_VERIFY(!chart->plotArea().isEmpty());
    auto *probe = new PointerProbe(chart->plotArea());
    probe->setAcceptHoverEvents(true);
    probe->setZValue(1000);
    chart->view()->scene()->addItem(probe);
    const Moves moves(chart->view()->viewport());
    for (qsizetype bar : {1, 3, 5}) {
        const QPointF centre = chart->mapToPosition(QPointF(double(bar), 1.0));
        QTest::mouseMove(chart->view()->viewport(), centre.toPoint());
    }
    QTest::mouseClick(chart->view()->viewport(), Qt::LeftButton, {}, chart->mapToPosition(QPointF(3.0, 1.0)).toPoint());
    QTRY_VERIFY(moves.count >= 3);
    QCOMPARE(probe->events, 0);
}

void BarChartsTest::missingPartSaysWhyInTheChartsPlace()
{
    QWidget window;
    window.resize(600, 300);
    const QString why =
        L("Une partie de Tavrel est introuvable (%@) : réinstallez l’application.", QStringLiteral("tavrel-charts.so"));
    BarChart *chart = BarCharts::unavailable(why, {QStringLiteral("probeChart"), 190}, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QGraphicsView *view = chart->view();
    QCOMPARE(view->parentWidget(), &window);
    QCOMPARE(view->objectName(), QStringLiteral("probeChart"));
    QCOMPARE(view->height(), 190);
    QVERIFY(view->isVisible());
    QCOMPARE(texts(view), QStringList{QStringLiteral("Le graphique n’est pas disponible : Une partie de Tavrel est "
                                                     "introuvable (tavrel-charts.so) : réinstallez l’application.")});
    // No bars to show, move or point at; nothing fails.
    chart->show(twoSets(7));
    QCOMPARE(chart->setCount(), 0);
    QVERIFY(!chart->setHeights({QList<double>(7, 1.0), QList<double>(7, 2.0)}, 3.0));
    QVERIFY(chart->plotArea().isEmpty());
    QVERIFY(chart->axisLabels().isEmpty());
    QVERIFY(!chart->legendVisible());
    chart->setPlotAreaChanged([] { QFAIL("no plot"); });
    chart->clear();
}

QTEST_MAIN(BarChartsTest)
#include "BarChartsTest.moc"
