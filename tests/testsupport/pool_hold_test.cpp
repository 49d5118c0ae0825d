#include "tests/support/PoolHold.h"

#include <QTest>

#include <algorithm>
#include <cstring>
#include <new>

// The hold of the background pool, as the tests that queue work behind it
// use it.
class PoolHoldTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void releasedThreadsLeaveTheHoldersMemoryAlone();
};

// The pool's threads leave their wait after the hold is released and gone:
// what they touch then must not be the memory the hold was in (a test's
// stack, which the next function called reuses).
void PoolHoldTest::releasedThreadsLeaveTheHoldersMemoryAlone()
{
    constexpr unsigned char mark = 0x5a;
    for (int round = 0; round < 50; ++round) {
        alignas(PoolHold) unsigned char place[sizeof(PoolHold)];
        auto *hold = new (place) PoolHold;
        hold->~PoolHold();
        std::memset(place, mark, sizeof place);
        QVERIFY(BackgroundPool::shared().waitForDone(TAVREL_TEST_WAIT_MS));
        QVERIFY2(std::all_of(std::begin(place), std::end(place), [](unsigned char byte) { return byte == mark; }),
                 qPrintable(QStringLiteral("round %1: a pool thread wrote where the hold was").arg(round)));
    }
}

QTEST_GUILESS_MAIN(PoolHoldTest)
#include "pool_hold_test.moc"
