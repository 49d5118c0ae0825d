// A call requested several times in one turn of the event loop: it runs once,
// at a later turn, with what the last request left; never for an owner that
// is gone.

#include "Tavrel/platform/CoalescedCall.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <memory>

class CoalescedCallTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requestsInOneTurnRunOnce_data();
    void requestsInOneTurnRunOnce();
    void runNowLeavesNothingQueued();
    void nothingRunsOnceTheOwnerIsGone();
    void aRequestFromTheCallItselfRunsAtTheNextTurn();
};

void CoalescedCallTest::requestsInOneTurnRunOnce_data()
{
    QTest::addColumn<int>("requests");
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("a stream's worth") << 500;
}

void CoalescedCallTest::requestsInOneTurnRunOnce()
{
    QFETCH(int, requests);
    QObject owner;
    int runs = 0;
    int value = 0;
    int seen = -1;
    CoalescedCall call(&owner, [&] {
        ++runs;
        seen = value;
    });
    for (int n = 1; n <= requests; ++n) {
        value = n;
        call.request();
    }
    // Not within the turn that asked.
    QCOMPARE(runs, 0);
    QVERIFY(call.queued());
    QTRY_COMPARE(runs, 1);
    QCOMPARE(seen, requests);
    QVERIFY(!call.queued());
    // A queue drained again runs nothing more.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(runs, 1);

    // A later turn's request runs again.
    value = -7;
    call.request();
    QTRY_COMPARE(runs, 2);
    QCOMPARE(seen, -7);
}

void CoalescedCallTest::runNowLeavesNothingQueued()
{
    QObject owner;
    int runs = 0;
    auto *call = new CoalescedCall(&owner, [&] { ++runs; });
    call->request();
    call->request();
    call->runNow();
    QCOMPARE(runs, 1);
    QVERIFY(!call->queued());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(runs, 1);

    // Asked again after running now: runs once more, not twice.
    call->request();
    call->runNow();
    call->request();
    QTRY_COMPARE(runs, 3);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(runs, 3);
}

void CoalescedCallTest::nothingRunsOnceTheOwnerIsGone()
{
    auto owner = std::make_unique<QObject>();
    auto ran = std::make_shared<int>(0);
    QPointer<CoalescedCall> call = new CoalescedCall(owner.get(), [ran] { ++*ran; });
    call->request();
    owner.reset();
    QVERIFY(call.isNull());
    // A marker queued after the request: once it has run, so would have the request.
    bool drained = false;
    QObject marker;
    QMetaObject::invokeMethod(&marker, [&] { drained = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(drained);
    QCOMPARE(*ran, 0);
}

void CoalescedCallTest::aRequestFromTheCallItselfRunsAtTheNextTurn()
{
    QObject owner;
    int runs = 0;
    CoalescedCall *call = nullptr;
    call = new CoalescedCall(&owner, [&] {
        if (++runs == 1)
            call->request();
    });
    call->request();
    QTRY_COMPARE(runs, 2);
    QCoreApplication::processEvents();
    QCOMPARE(runs, 2);
}

QTEST_GUILESS_MAIN(CoalescedCallTest)
#include "CoalescedCallTest.moc"
