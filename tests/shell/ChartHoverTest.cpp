/*
 * Checks the hover position at two levels: the bare calculation in TavrelChartHover::position,
 * through a table of edge cases, and the TavrelChartHoverView laid over a button in a shown
 * window. Synthetic mouse events go to the window's handle, so they take Qt's usual path to the
 * widgets. The view's callback appends to m_reports, where an empty optional means that the
 * pointer is not over the chart.
 */
#include "Tavrel/shell/TavrelChartHover.h"
#include "Tavrel/shell/widgets/TavrelChartHoverView.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

class ChartHoverTest : public QObject {
    Q_OBJECT

private:
    // Owns the chart and the hover view as their parent, so the raw pointers below are valid only
    // from init to cleanup.
    std::unique_ptr<QWidget> m_window;
    QPushButton *m_chart = nullptr;
    TavrelChartHoverView *m_hover = nullptr;
    QList<std::optional<QPointF>> m_reports;

private Q_SLOTS:
    void edges_data()
    {
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<bool>("inside");
        QTest::newRow("left edge is inside") << QPointF(0, 10) << true;
        QTest::newRow("top edge is inside") << QPointF(10, 0) << true;
        QTest::newRow("right edge is outside") << QPointF(100, 10) << false;
        QTest::newRow("bottom edge is outside") << QPointF(10, 50) << false;
        QTest::newRow("just inside the corner") << QPointF(99.5, 49.5) << true;
        QTest::newRow("left of the bounds") << QPointF(-0.5, 10) << false;
    }

    void edges()
    {
        QFETCH(QPointF, point);
        QFETCH(bool, inside);
        // The bounds are half-open: with a size of 100 by 50, x = 0 and x = 99.5 are inside, while
        // x = 100 is outside.
        const auto position = TavrelChartHover::position(point, QSizeF(100, 50));
        QCOMPARE(position.has_value(), inside);
        if (inside)
            QCOMPARE(*position, point);
    }

    void init()
    {
        m_reports.clear();
        m_window = std::make_unique<QWidget>();
        m_window->resize(400, 300);
        m_chart = new QPushButton(QStringLiteral("chart"), m_window.get());
        m_chart->setGeometry(100, 50, 200, 100);
        m_hover = new TavrelChartHoverView(m_window.get());
        // Covers the chart exactly, so positions in the view are also positions in the chart.
        m_hover->setGeometry(m_chart->geometry());
        m_hover->setChanged([this](std::optional<QPointF> point) { m_reports.append(point); });
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), TAVREL_TEST_WAIT_MS));
    }

    void cleanup() { m_window.reset(); }

    void reportsPositionsInItsOwnCoordinates()
    {
        QVERIFY(m_hover->attached());
        QTest::mouseMove(m_window->windowHandle(), QPoint(110, 60));
        QCOMPARE(m_reports.size(), 1);
        // The chart starts at (100, 50), so (110, 60) in the window is (10, 10) here.
        QCOMPARE(m_reports.last(), std::optional<QPointF>(QPointF(10, 10)));
        // Outside the chart but inside the window: no point.
        QTest::mouseMove(m_window->windowHandle(), QPoint(20, 20));
        QCOMPARE(m_reports.last(), std::optional<QPointF>());
    }

    void clicksAreReportedAndStillReachTheChart()
    {
        QSignalSpy clicked(m_chart, &QPushButton::clicked);
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, QPoint(150, 100));
        // The view lies over the button, yet the press and release must still reach it.
        QCOMPARE(clicked.count(), 1);
        QVERIFY(!m_reports.isEmpty());
        QCOMPARE(m_reports.first(), std::optional<QPointF>(QPointF(50, 50)));
    }

    void otherWindowsAreIgnored()
    {
        QWidget other;
        other.setGeometry(500, 350, 200, 200);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other, TAVREL_TEST_WAIT_MS));
        QTest::mouseMove(other.windowHandle(), QPoint(50, 50));
        // init cleared the list, so a single report caused by the other window would show here.
        QVERIFY(m_reports.isEmpty());
    }

    void theLatestCallbackIsUsedAndDetachingStopsReports()
    {
        int second = 0;
        // Replaces the callback set in init, which is why m_reports stays empty below.
        m_hover->setChanged([&](std::optional<QPointF>) { ++second; });
        QTest::mouseMove(m_window->windowHandle(), QPoint(110, 60));
        QCOMPARE(second, 1);
        QVERIFY(m_reports.isEmpty());
        m_hover->detach();
        QTest::mouseMove(m_window->windowHandle(), QPoint(120, 60));
        QCOMPARE(second, 1);
    }
};

QTEST_MAIN(ChartHoverTest)
#include "ChartHoverTest.moc"
