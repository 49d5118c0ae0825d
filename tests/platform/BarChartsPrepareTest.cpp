#include "Tavrel/platform/widgets/BarCharts.h"

#include <QFile>
#include <QGraphicsView>
#include <QTest>
#include <QWidget>

namespace {

bool chartsInTheProcess()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/libQt6Charts.so");
}

} // namespace

// A process of its own: whether Qt Charts is loaded is a property of the
// process, and the other chart tests load it with their first chart.
class BarChartsPrepareTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void preparedPartOpensWithoutAChart();
};

void BarChartsPrepareTest::preparedPartOpensWithoutAChart()
{
    QVERIFY(!chartsInTheProcess());
    BarCharts::prepare();
    QTRY_VERIFY(chartsInTheProcess());
    QWidget window;
    BarChart *chart = BarCharts::make({QStringLiteral("probeChart"), 190}, &window);
    QVERIFY(chart);
    QVERIFY(chart->view()->inherits("QChartView"));
}

QTEST_MAIN(BarChartsPrepareTest)
#include "BarChartsPrepareTest.moc"
