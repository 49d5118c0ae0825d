/*
 * Checks the arithmetic that sizes, places and moves the pet and its bubble, using plain numbers
 * and no window. Each slot ending in _data fills a table, and Qt Test runs the slot of the same
 * base name once for every row. The coordinates have y growing upwards, so a rectangle's origin is
 * its lower left corner and "above" means a larger y. Only the last test deals with the y-down
 * desktop, converting in both directions. The tests share no state and can run in any order.
 */
#include "Tavrel/companion/CompanionGeometry.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace CompanionGeometry;

namespace {

// Every ordered comparison with this value is false, so a plain minimum and maximum cannot be
// relied on to remove it. The rows that use it expect a finite fallback.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

} // namespace

class CompanionGeometryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void validSizeLimits_data();
    void validSizeLimits();
    void clampedKeepsPanelInside_data();
    void clampedKeepsPanelInside();
    void nearestScreenChoosesByCentre_data();
    void nearestScreenChoosesByCentre();
    void bubblePlacement_data();
    void bubblePlacement();
    void walkTargets_data();
    void walkTargets();
    void dragThreshold_data();
    void dragThreshold();
    void convertsToTheDesktopOnScreensOfUnequalHeight();
};

void CompanionGeometryTest::validSizeLimits_data()
{
    QTest::addColumn<double>("requested");
    QTest::addColumn<double>("expected");
    // Infinity gives the default of 148, not the upper bound of 200: values that are not finite
    // are replaced, while finite ones are clamped to 96 to 200.
    QTest::newRow("infinite") << infinite << 148.0;
    QTest::newRow("not a number") << notANumber << 148.0;
    QTest::newRow("below") << 50.0 << 96.0;
    QTest::newRow("above") << 500.0 << 200.0;
    QTest::newRow("inside") << 120.0 << 120.0;
    QTest::newRow("lower bound") << 96.0 << 96.0;
    QTest::newRow("upper bound") << 200.0 << 200.0;
}

void CompanionGeometryTest::validSizeLimits()
{
    QFETCH(double, requested);
    QFETCH(double, expected);
    QCOMPARE(validSize(requested), expected);
}

void CompanionGeometryTest::clampedKeepsPanelInside_data()
{
    QTest::addColumn<QPointF>("origin");
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<QPointF>("expected");
    const QRectF screen(0, 0, 1000, 800);
    QTest::newRow("inside unchanged") << QPointF(300, 200) << QSizeF(148, 148) << screen << QPointF(300, 200);
    // The largest origin that keeps the panel inside is 1000 - 148 = 852 across and 800 - 148 =
    // 652 up.
    QTest::newRow("past the right and top") << QPointF(950, 790) << QSizeF(148, 148) << screen << QPointF(852, 652);
    QTest::newRow("below and left") << QPointF(-20, -5) << QSizeF(148, 148) << screen << QPointF(0, 0);
    // The panel cannot fit: the right edge would ask for 40 + 100 - 148 = -8, left of the frame.
    // The lower bound wins, so x is 40.
    QTest::newRow("narrower than the panel")
        << QPointF(70, 10) << QSizeF(148, 50) << QRectF(40, 0, 100, 800) << QPointF(40, 10);
    // The bounds start at (10, 20) so that falling back to their origin can be told from falling
    // back to zero.
    QTest::newRow("not a number") << QPointF(notANumber, notANumber) << QSizeF(148, 148) << QRectF(10, 20, 1000, 800)
                                  << QPointF(10, 20);
}

void CompanionGeometryTest::clampedKeepsPanelInside()
{
    QFETCH(QPointF, origin);
    QFETCH(QSizeF, size);
    QFETCH(QRectF, bounds);
    QFETCH(QPointF, expected);
    QCOMPARE(clamped(origin, size, bounds), expected);
}

void CompanionGeometryTest::nearestScreenChoosesByCentre_data()
{
    QTest::addColumn<QPointF>("origin");
    QTest::addColumn<QList<QRectF>>("frames");
    QTest::addColumn<int>("expected"); // -1: none
    const QList<QRectF> two{QRectF(0, 0, 1000, 800), QRectF(1000, 0, 1000, 800)};
    QTest::newRow("no screens") << QPointF(0, 0) << QList<QRectF>{} << -1;
    QTest::newRow("centre in the second") << QPointF(1200, 100) << two << 1;
    // Centre (1000, 950): 150 above the corner both frames share.
    QTest::newRow("equal distance takes the lower index") << QPointF(950, 900) << two << 0;
    // The centre is (2150, 150), which is 150 from the second frame's right edge and 1150 from the
    // first's.
    QTest::newRow("outside, nearer the second") << QPointF(2100, 100) << two << 1;
}

void CompanionGeometryTest::nearestScreenChoosesByCentre()
{
    QFETCH(QPointF, origin);
    QFETCH(QList<QRectF>, frames);
    QFETCH(int, expected);
    // The size is fixed at 100 by 100, so the centre compared with the frames is the row's origin
    // plus (50, 50).
    const std::optional<qsizetype> index = nearestScreen(origin, QSizeF(100, 100), frames);
    QCOMPARE(index ? int(*index) : -1, expected);
}

void CompanionGeometryTest::bubblePlacement_data()
{
    QTest::addColumn<QRectF>("pet");
    QTest::addColumn<QSizeF>("size");
    QTest::addColumn<QRectF>("visible");
    QTest::addColumn<QRectF>("expected");
    const QRectF screen(0, 0, 1400, 900);
    // Centred across: 500 + 74 - 140 = 434. The pet's top is at 100 + 148 = 248, and the gap of 8
    // gives 256.
    QTest::newRow("room above: centred, 8 above")
        << QRectF(500, 100, 148, 148) << QSizeF(280, 92) << screen << QRectF(434, 256, 280, 92);
    // Above would need 888 + 8 + 92 = 988, past the 900 available. On the left, with a gap of 10,
    // x is 500 - 10 - 280 = 210, and centring on the pet's height gives y = 740 + 74 - 46 = 768.
    QTest::newRow("near the top: on the left")
        << QRectF(500, 740, 148, 148) << QSizeF(280, 92) << screen << QRectF(210, 768, 280, 92);
    // The left side would start at 100 - 10 - 280 = -190, off the screen, so the bubble goes to
    // 100 + 148 + 10 = 258.
    QTest::newRow("near the top and left edge: on the right")
        << QRectF(100, 740, 148, 148) << QSizeF(280, 92) << screen << QRectF(258, 768, 280, 92);
    // Margins of 8 below and above would leave 10 - 16 = -6, yet the height must stay positive: it
    // is held at 1, with y at the lower margin.
    QTest::newRow("frame 10 high: height 1")
        << QRectF(500, 0, 148, 148) << QSizeF(280, 92) << QRectF(0, 0, 1400, 10) << QRectF(210, 8, 280, 1);
}

void CompanionGeometryTest::bubblePlacement()
{
    QFETCH(QRectF, pet);
    QFETCH(QSizeF, size);
    QFETCH(QRectF, visible);
    QFETCH(QRectF, expected);
    QCOMPARE(bubble(pet, size, visible), expected);
}

void CompanionGeometryTest::walkTargets_data()
{
    QTest::addColumn<QPointF>("origin");
    QTest::addColumn<double>("width"); // of the visible frame; the pet is 100 wide
    QTest::addColumn<double>("variation");
    QTest::addColumn<QPointF>("expected");
    // 1,000 points free: span 300, step 195 (v 0) to 300 (v 1).
    QTest::newRow("free 1000, v 1 walks right 300") << QPointF(100, 400) << 1100.0 << 1.0 << QPointF(400, 8);
    // The step grows evenly from 65% of the span at v 0 to the whole span at v 1: 300 * (0.65 +
    // 0.35 * 0.99) = 298.95. Whatever the starting height, the target's y is 8 above the frame's
    // bottom.
    QTest::newRow("free 1000, v 0.99 right 298.95") << QPointF(100, 400) << 1100.0 << 0.99 << QPointF(398.95, 8);
    QTest::newRow("free 1000, v 0 walks left 195") << QPointF(600, 400) << 1100.0 << 0.0 << QPointF(405, 8);
    // 200 free: span 90 (the minimum), step 58.5 at v 0.
    QTest::newRow("free 200, span 90") << QPointF(150, 50) << 300.0 << 0.0 << QPointF(91.5, 8);
    // 60 free: span 60; nothing on the left, so it walks right.
    QTest::newRow("free 60, span 60") << QPointF(0, 50) << 160.0 << 1.0 << QPointF(60, 8);
    // The pet is as wide as the frame, so the only position is x = 0, whatever the variation.
    QTest::newRow("no free width") << QPointF(30, 50) << 100.0 << 0.7 << QPointF(0, 8);
    // Taken as 0.5, the step is 300 * 0.825 = 247.5, and 100 + 247.5 = 347.5.
    QTest::newRow("not a number as 0.5: right") << QPointF(100, 40) << 1100.0 << notANumber << QPointF(347.5, 8);
    // 80 is free, with 40 on each side. The span is the minimum 90 cut to 80, and a full step left
    // would reach 40 - 80 = -40, so the target stops at 0.
    QTest::newRow("under 45 on each side walks left") << QPointF(40, 40) << 180.0 << 1.0 << QPointF(0, 8);
}

void CompanionGeometryTest::walkTargets()
{
    QFETCH(QPointF, origin);
    QFETCH(double, width);
    QFETCH(double, variation);
    QFETCH(QPointF, expected);
    const QPointF target = walkTarget(origin, QSizeF(100, 100), QRectF(0, 0, width, 600), variation);
    QCOMPARE(target, expected);
}

void CompanionGeometryTest::dragThreshold_data()
{
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<bool>("drag");
    QTest::newRow("4 across: inclusive") << QPointF(14, 10) << true;
    QTest::newRow("3 and 2: about 3.6") << QPointF(13, 12) << false;
    // Neither axis reaches 4, but the straight-line distance from (10, 10) does, so the threshold
    // is not applied to each axis alone.
    QTest::newRow("3 and 3: about 4.2") << QPointF(13, 13) << true;
    QTest::newRow("no move") << QPointF(10, 10) << false;
}

void CompanionGeometryTest::dragThreshold()
{
    QFETCH(QPointF, to);
    QFETCH(bool, drag);
    QCOMPARE(isDrag(QPointF(10, 10), to), drag);
}

void CompanionGeometryTest::convertsToTheDesktopOnScreensOfUnequalHeight()
{
    // Primary 1920×1080 at the desktop's origin; a taller 1280×1440 screen on
    // its right whose top is level with the primary's (y-down desktop).
    const double primaryHeight = 1080;
    const QRectF primaryDesktop(0, 0, 1920, 1080), tallDesktop(1920, 0, 1280, 1440);
    QCOMPARE(fromDesktop(primaryDesktop, primaryHeight), QRectF(0, 0, 1920, 1080));
    // Flipping uses the primary's height for every screen: 1080 - (0 + 1440) = -360. The taller
    // screen reaches below the primary, hence the negative y.
    QCOMPARE(fromDesktop(tallDesktop, primaryHeight), QRectF(1920, -360, 1280, 1440));
    // A pet resting 8 points above the tall screen's bottom.
    const QRectF pet(2000, -352, 148, 148);
    // A rectangle's origin moves to its opposite edge, so its height counts too: 1080 - (-352 +
    // 148) = 1284.
    QCOMPARE(toDesktop(pet, primaryHeight), QRectF(2000, 1284, 148, 148));
    // In the y-down desktop bottom() is the lower edge: 1284 + 148 = 1432, which is 1440 - 8.
    QCOMPARE(toDesktop(pet, primaryHeight).bottom(), tallDesktop.bottom() - 8);
    QCOMPARE(fromDesktop(toDesktop(pet, primaryHeight), primaryHeight), pet);
    // A point has no height to subtract, so y = 0 becomes 1080 - 0.
    QCOMPARE(toDesktop(QPointF(100, 0), primaryHeight), QPointF(100, 1080));
}

// The guiless main creates no GUI application, so these tests run without a display.
QTEST_GUILESS_MAIN(CompanionGeometryTest)
#include "CompanionGeometryTest.moc"
