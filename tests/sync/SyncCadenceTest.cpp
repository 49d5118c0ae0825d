// The attempt cadence and the published online flag.

#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/sync/ZefraSyncCadence.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using Instant = ZefraSyncCadence::Instant;

// Checks when ZefraSyncCadence lets a sync attempt start and what ZefraNetwork publishes of the
// reachability reported to it. The cadence is handed its instants by the test, so its rows need no
// real waiting; just one test reads the real clock. The network tests keep a pointer to the source
// they give away, report through it and let the event loop deliver the result before they look at
// the flag.
class SyncCadenceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void delays_data()
    {
        QTest::addColumn<qint64>("atSeconds");
        QTest::addColumn<qint64>("delaySeconds");
        QTest::newRow("at creation") << qint64(0) << qint64(600);
        QTest::newRow("halfway") << qint64(300) << qint64(300);
        // At the due instant 0 s are left, and a second later -1 s. Both rows expect one second,
        // the floor that keeps a late timer from being armed with zero or a negative delay.
        QTest::newRow("due now") << qint64(600) << qint64(1);
        QTest::newRow("overdue by a second") << qint64(601) << qint64(1);
    }
    void delays()
    {
        QFETCH(qint64, atSeconds);
        QFETCH(qint64, delaySeconds);
        // A start other than zero shows that the delay is counted from the creation instant and
        // not from the clock's origin.
        const Instant start = 5000s;
        const ZefraSyncCadence cadence(start);
        // The delay counts milliseconds, so the halfway row compares with 300 * 1000.
        QCOMPARE(cadence.delay(start + std::chrono::seconds(atSeconds)).count(), delaySeconds * 1000);
    }

    void begin_data()
    {
        QTest::addColumn<qint64>("atSeconds");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("begins");
        QTest::addColumn<qint64>("nextSeconds");
        QTest::newRow("manual offline") << qint64(10) << true << false << false << qint64(600);
        QTest::newRow("automatic before due") << qint64(599) << false << true << false << qint64(600);
        // The due instant itself is allowed, and the next attempt is counted from the call: 600 +
        // 600 = 1200.
        QTest::newRow("automatic at exactly nextAttempt") << qint64(600) << false << true << true << qint64(1200);
        QTest::newRow("automatic overdue offline") << qint64(900) << false << false << false << qint64(600);
        QTest::newRow("manual early moves the next one") << qint64(300) << true << true << true << qint64(900);
    }
    void begin()
    {
        QFETCH(qint64, atSeconds);
        QFETCH(bool, manual);
        QFETCH(bool, online);
        QFETCH(bool, begins);
        QFETCH(qint64, nextSeconds);
        ZefraSyncCadence cadence(Instant(0));
        QCOMPARE(cadence.begin(std::chrono::seconds(atSeconds), manual, online), begins);
        // Also checked where begin() refuses: a refused attempt must leave the next one at 600 s,
        // or being offline would push it back.
        QCOMPARE(cadence.nextAttempt, Instant(std::chrono::seconds(nextSeconds)));
    }

    void manualAfterAutomatic()
    {
        ZefraSyncCadence cadence(Instant(0));
        QVERIFY(cadence.begin(600s, false));
        QVERIFY(cadence.begin(900s, true));
        // The automatic attempt at 600 s set the next to 1200 s. The manual one at 900 s replaces
        // that with 900 + 600 = 1500 s.
        QCOMPARE(cadence.nextAttempt, Instant(1500s));
        QCOMPARE(cadence.delay(900s), 600s);
    }

    void twoAutomaticCallsAtOneInstant()
    {
        ZefraSyncCadence cadence(Instant(0));
        QVERIFY(cadence.begin(600s, false));
        // The first call moved the next attempt to 1200 s, so a second timer firing at the same
        // instant starts nothing.
        QVERIFY(!cadence.begin(600s, false));
    }

    void continuousClockMovesForward()
    {
        const Instant first = ZefraSyncCadence::continuousNow();
        QVERIFY(first.count() > 0);
        QVERIFY(ZefraSyncCadence::continuousNow() >= first);
    }

    void onlineFalseUntilTheFirstReport()
    {
        auto source = std::make_unique<SettableNetworkReachability>();
        // Taken before the move, which leaves `source` null.
        SettableNetworkReachability *double_ = source.get();
        ZefraNetwork network(std::move(source));
        QSignalSpy published(&network, &ZefraNetwork::onlineChanged);
        double_->report(true);
        QVERIFY(!network.online()); // delivered through the event loop
        QTRY_COMPARE_WITH_TIMEOUT(published.size(), 1, 10000);
        QVERIFY(network.online());
        double_->report(true);
        // A report that repeats the current value is published too, so the count reaches two with
        // the flag still true.
        QTRY_COMPARE_WITH_TIMEOUT(published.size(), 2, 10000);
        QCOMPARE(published.at(1).at(0).toBool(), true);
    }

    void reachability_data()
    {
        QTest::addColumn<QNetworkInformation::Reachability>("reachability");
        QTest::addColumn<bool>("online");
        QTest::newRow("online") << QNetworkInformation::Reachability::Online << true;
        QTest::newRow("site") << QNetworkInformation::Reachability::Site << true;
        QTest::newRow("local") << QNetworkInformation::Reachability::Local << true;
        QTest::newRow("disconnected") << QNetworkInformation::Reachability::Disconnected << false;
        QTest::newRow("unknown") << QNetworkInformation::Reachability::Unknown << true;
    }
    void reachability()
    {
        QFETCH(QNetworkInformation::Reachability, reachability);
        QFETCH(bool, online);
        auto source = std::make_unique<SettableNetworkReachability>();
        SettableNetworkReachability *double_ = source.get();
        ZefraNetwork network(std::move(source));
        QSignalSpy published(&network, &ZefraNetwork::onlineChanged);
        // Reporting the opposite first makes the flag differ from the expected value, so the last
        // check cannot pass on an initial or leftover state. Both reports are awaited.
        double_->report(!online);
        double_->report(reachability);
        QTRY_COMPARE_WITH_TIMEOUT(published.size(), 2, 10000);
        QCOMPARE(network.online(), online);
    }
};

QTEST_GUILESS_MAIN(SyncCadenceTest)
#include "SyncCadenceTest.moc"
