/*
 * Feeds a PointerTrail hand-made positions and times and checks what it keeps, smooths and shows.
 * Times go in as plain seconds, so nothing waits on a real clock. A function whose name ends in
 * _data fills a table, and Qt Test then runs the function of the same name without the ending once
 * per row, with a new trail in each run.
 */
#include "Tavrel/shell/PointerTrail.h"

#include <QTest>

#include <cmath>

class PointerTrailTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstSampleIsThePointerItself()
    {
        PointerTrail trail;
        trail.add(QPointF(10, 20), 1.0);
        QCOMPARE(trail.samples.size(), 1);
        QCOMPARE(trail.samples.first().point, QPointF(10, 20));
        QCOMPARE(trail.samples.first().time, 1.0);
    }

    void jumps_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<int>("count");
        // A new sample lands 76 % of the way from the last one to the pointer: 0 + 0.76 * 150 =
        // 114.
        QTest::addColumn<QPointF>("newest");
        // From (0, 0) along x; the anchor is the last sample.
        QTest::newRow("exactly 150 points is smoothed onto the trail") << 150.0 << 2 << QPointF(150 * 0.76, 0);
        QTest::newRow("151 points starts over, unsmoothed") << 151.0 << 1 << QPointF(151, 0);
        QTest::newRow("a short move is smoothed") << 10.0 << 2 << QPointF(7.6, 0);
    }

    void jumps()
    {
        QFETCH(double, distance);
        QFETCH(int, count);
        QFETCH(QPointF, newest);
        PointerTrail trail;
        trail.add(QPointF(0, 0), 1.0);
        trail.add(QPointF(distance, 0), 1.01);
        QCOMPARE(trail.samples.size(), count);
        QCOMPARE(trail.samples.last().point, newest);
    }

    void diagonalJumpUsesTheEuclideanDistance()
    {
        PointerTrail trail;
        trail.add(QPointF(0, 0), 1.0);
        // Either axis alone moves 110, under the 150 limit, so a check per axis would keep two
        // samples.
        trail.add(QPointF(110, 110), 1.01); // about 155.6 points away
        QCOMPARE(trail.samples.size(), 1);
    }

    void keepsAtMost32RecentSamples_data()
    {
        QTest::addColumn<double>("spacing");
        QTest::addColumn<int>("expected");
        QTest::newRow("fast: capped at 32") << 0.001 << 32;
        // Ages 0 to 0.13 s in steps of 0.01 make 14 samples; at 0.001 the cap of 32 bites first.
        QTest::newRow("slow: only the last 0.135 s") << 0.01 << 14;
        QTest::newRow("very slow: one sample") << 0.2 << 1;
    }

    void keepsAtMost32RecentSamples()
    {
        QFETCH(double, spacing);
        QFETCH(int, expected);
        PointerTrail trail;
        for (int i = 0; i < 200; ++i) {
            // Steps of at most 6 by 4 points stay far below the jump limit, so age and the cap
            // alone drop samples.
            trail.add(QPointF(i % 7, i % 5), 10 + i * spacing);
            QVERIFY(trail.samples.size() <= 32);
            const double newest = trail.samples.last().time;
            for (const PointerTrail::Sample &sample : std::as_const(trail.samples))
                QVERIFY(newest - sample.time <= PointerTrail::keptAge + 1e-12);
        }
        QCOMPARE(trail.samples.size(), expected);
    }

    void opacity_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<double>("expected");
        QTest::newRow("at once") << 0.0 << 1.0;
        QTest::newRow("0.05 s") << 0.05 << 1.0;
        // Halfway between 0.05 s and 0.2 s, the opacity is halfway too.
        QTest::newRow("0.125 s") << 0.125 << 0.5;
        QTest::newRow("0.2 s") << 0.2 << 0.0;
        QTest::newRow("later") << 1.0 << 0.0;
    }

    void opacity()
    {
        QFETCH(double, age);
        QFETCH(double, expected);
        PointerTrail trail;
        trail.add(QPointF(1, 1), 5.0);
        QVERIFY(std::abs(trail.opacity(5.0 + age) - expected) < 1e-9);
    }

    void emptyTrailIsInvisible()
    {
        PointerTrail trail;
        QCOMPARE(trail.opacity(0), 0.0);
        QVERIFY(trail.visible(0).isEmpty());
        trail.add(QPointF(1, 1), 1);
        trail.clear();
        QVERIFY(trail.samples.isEmpty());
    }

    void visibleSamplesAreAtMostOneFifthOfASecondOld()
    {
        PointerTrail trail;
        // Set directly, because add() at 1.25 would drop the samples at 1.1 and before as too old.
        trail.samples = {{QPointF(0, 0), 1.0}, {QPointF(1, 0), 1.05}, {QPointF(2, 0), 1.1}, {QPointF(3, 0), 1.25}};
        const QList<PointerTrail::Sample> visible = trail.visible(1.3);
        // Ages at 1.3 are 0.3, 0.25, 0.2 and 0.05 s: the sample at the limit still counts.
        QCOMPARE(visible.size(), 2);
        QCOMPARE(visible.first().point, QPointF(2, 0));
        QCOMPARE(trail.visible(1.25).size(), 3);
    }
};

QTEST_GUILESS_MAIN(PointerTrailTest)
#include "PointerTrailTest.moc"
