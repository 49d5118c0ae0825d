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
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/tavrel-charts.so");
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
    void scaleTakesNiceNumbers_data();
    void scaleTakesNiceNumbers();
    void newHeightsMoveTheirBarsOnly();
    void pointerOverTheBarsReachesNoItem();
    void missingPartSaysWhyInTheChartsPlace();
};

void BarChartsTest::chartComesFromItsPartWhenFirstMade()
{
    // The charts part stays out of the process until the first chart.
    QVERIFY(!chartsLoaded());
    QWidget window;
    BarChart *chart = BarCharts::make({QStringLiteral("probeChart"), 190}, &window);
    QVERIFY(chart);
    QVERIFY(chartsLoaded());
    QGraphicsView *view = chart->view();
    QCOMPARE(view->parentWidget(), &window);
    QCOMPARE(view->objectName(), QStringLiteral("probeChart"));
    QCOMPARE(view->height(), 190);
    // The chart's own view, not the notice that stands in for a missing part.
    QVERIFY(texts(view).isEmpty());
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
    QCOMPARE(chart->sets().value(1).values, twoSets(categories).sets.value(1).values);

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

void BarChartsTest::scaleTakesNiceNumbers_data()
{
    // From 0 to 1, 2 or 5 times a power of ten over the highest bar, in
    // about as many steps as asked.
    QTest::addColumn<double>("highest");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<QList<double>>("scale");
    QTest::newRow("a few calls") << 3.0 << 5 << QList<double>{0, 1, 2, 3};
    QTest::newRow("a day of tokens") << 1512000.0 << 5 << QList<double>{0, 500000, 1000000, 1500000, 2000000};
    QTest::newRow("four marks") << 642000.0 << 4 << QList<double>{0, 500000, 1000000};
    // Counts take whole steps: marks between them would be written as the
    // whole numbers beside them ("0, 1, 1, 2, 2").
    QTest::newRow("two calls") << 2.0 << 5 << QList<double>{0, 1, 2};
    QTest::newRow("one call") << 1.0 << 5 << QList<double>{0, 1};
    QTest::newRow("nothing yet") << 0.0 << 5 << QList<double>{0, 1};
}

void BarChartsTest::scaleTakesNiceNumbers()
{
    QFETCH(double, highest);
    QFETCH(int, ticks);
    QFETCH(QList<double>, scale);
    QWidget window;
    BarChart *chart = shownChart(window);
    QVERIFY(chart);
    BarChart::Content content = twoSets(7);
    content.highest = highest;
    content.ticks = ticks;
    chart->show(content);
    QCOMPARE(chart->scale(), scale);
}

void BarChartsTest::newHeightsMoveTheirBarsOnly()
{
    // Another item in the chart's scene (its owner's) outlives its contents.
    QWidget window;
    BarChart *chart = shownChart(window);
    QVERIFY(chart);
    QGraphicsScene *scene = chart->view()->scene();
    auto *other = new QGraphicsRectItem(QRectF(0, 0, 4, 4));
    scene->addItem(other);
    chart->show(twoSets(7));
    const QRectF plot = chart->plotArea();
    QVERIFY(!plot.isEmpty());
    QList<QRectF> changed;
    QObject::connect(scene, &QGraphicsScene::changed, scene, [&](const QList<QRectF> &areas) { changed += areas; });
    QTRY_VERIFY(!changed.isEmpty());
    changed.clear();

    // A day higher, under the scale: its column alone is drawn again.
    QList<QList<double>> heights{twoSets(7).sets[0].values, twoSets(7).sets[1].values};
    heights[0][2] += 1;
    QVERIFY(chart->setHeights(heights, 12.0));
    QTRY_VERIFY(!changed.isEmpty());
    const double left = chart->mapToPosition(QPointF(1.5, 0)).x();
    const double right = chart->mapToPosition(QPointF(2.5, 0)).x();
    for (const QRectF &area : std::as_const(changed))
        QVERIFY2(area.left() >= left - 1 && area.right() <= right + 1, qPrintable(QStringLiteral("%1,%2 %3x%4 not in %5-%6").arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()).arg(left).arg(right)));
    QCOMPARE(chart->plotArea(), plot);
    QCOMPARE(chart->sets().value(0).values, heights[0]);

    // Far higher: another scale, wider figures beside a narrower plot.
    heights[1][6] = 4'000'000;
    QVERIFY(chart->setHeights(heights, 4'000'005.0));
    QCOMPARE(chart->scale().last(), 5'000'000.0);
    QVERIFY(chart->plotArea().left() > plot.left());
    QVERIFY(chart->mapToPosition(QPointF(6, 4'000'005.0)).y() > chart->plotArea().top());
    chart->clear();
    QCOMPARE(scene->items(), QList<QGraphicsItem *>{other});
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
