/*
 * Checks the two timing rules behind the companion's own initiatives: a gate that limits automatic
 * requests, and a routine that picks the next small action. Both receive the current time in
 * seconds as an argument, so the tests move through an hour without waiting. A request passes
 * through begin(), which records its start and marks it in flight, and finish(), which frees the
 * gate again. Both rules consult a CompanionActivity, whose fields say what the companion may do
 * at that moment.
 */
#include "Tavrel/companion/CompanionDecisionGate.h"
#include "Tavrel/companion/CompanionRoutine.h"

#include <QTest>

#include <limits>

namespace {

// Base time that the gate tests count from; it is large enough for T - 4'000 to stay positive.
constexpr double T = 1'000'000;

// A default activity forbids nothing, which the "default" row of activityPredicates_data()
// confirms.
CompanionActivity permitting()
{
    return CompanionActivity{};
}

} // namespace

// Lets the data table carry an activity as a column. The macro has to stand at global scope.
Q_DECLARE_METATYPE(CompanionActivity)

class CompanionDecisionGateTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstRequestWaits45Seconds_data();
    void firstRequestWaits45Seconds();
    void startsAreSpacedFromTheirStart();
    void inFlightRefusesWhateverTheTime();
    void hourlyLimitWaitsForTheOldestToAge();
    void refusalStillPrunesButKeepsState_data();
    void refusalStillPrunesButKeepsState();
    void suspendPostponesOnlyForward_data();
    void suspendPostponesOnlyForward();
    void activityPredicates_data();
    void activityPredicates();
    void routineTake_data();
    void routineTake();
    void routineHoldsOff();
};

// The two rows sit on either side of the limit and show that it is inclusive.
void CompanionDecisionGateTest::firstRequestWaits45Seconds_data()
{
    QTest::addColumn<double>("offset");
    QTest::addColumn<bool>("granted");
    QTest::newRow("44.9 s") << 44.9 << false;
    QTest::newRow("45 s exactly") << 45.0 << true;
}

void CompanionDecisionGateTest::firstRequestWaits45Seconds()
{
    QFETCH(double, offset);
    QFETCH(bool, granted);
    CompanionDecisionGate gate(T);
    QCOMPARE(gate.begin(T + offset, permitting(), true), granted);
    // A granted request marks the gate as in flight; a refused one must leave it free.
    QCOMPARE(gate.inFlight, granted);
}

// Building the gate at T - 45 makes T the first moment a request can pass; other tests here rely
// on the same offset.
void CompanionDecisionGateTest::startsAreSpacedFromTheirStart()
{
    CompanionDecisionGate gate(T - 45);
    QVERIFY(gate.begin(T, permitting(), true));
    gate.finish(); // ended after 10 s: the spacing still counts from T
    QCOMPARE(gate.nextAttempt, T + 180);
    QVERIFY(!gate.begin(T + 179.9, permitting(), true));
    QVERIFY(gate.begin(T + 180, permitting(), true));
}

// Time alone does not reopen the gate while a request is out, so nextOpening() is infinite until
// finish(). Finishing leaves nextAttempt as begin() set it.
void CompanionDecisionGateTest::inFlightRefusesWhateverTheTime()
{
    CompanionDecisionGate gate(T - 45);
    QVERIFY(gate.begin(T, permitting(), true));
    QVERIFY(!gate.begin(T + 10'000, permitting(), true));
    QCOMPARE(gate.nextOpening(), std::numeric_limits<double>::infinity());
    const double next = gate.nextAttempt;
    gate.finish();
    QCOMPARE(gate.nextAttempt, next);
    QCOMPARE(gate.nextOpening(), next);
    QVERIFY(gate.begin(T + 10'000, permitting(), true));
}

// Eight starts, 180 s apart, run from T to T + 1'260 and fill the hourly allowance. The ninth has
// to wait until the first is an hour old, at T + 3'600.
void CompanionDecisionGateTest::hourlyLimitWaitsForTheOldestToAge()
{
    CompanionDecisionGate gate(T - 45);
    for (int index = 0; index < 8; ++index) {
        QVERIFY(gate.begin(T + 180 * index, permitting(), true));
        gate.finish();
    }
    QCOMPARE(gate.attempts.size(), 8);
    // The spacing alone would allow one at T + 1'440.
    QCOMPARE(gate.nextOpening(), T + 3'600);
    QVERIFY(!gate.begin(T + 1'440, permitting(), true));
    QVERIFY(!gate.begin(T + 3'599.9, permitting(), true));
    QVERIFY(gate.begin(T + 3'600, permitting(), true));
    // The start at T has been dropped and the new one added, so the count is again eight and the
    // oldest is now T + 180.
    QCOMPARE(gate.attempts.size(), 8);
    QCOMPARE(gate.attempts.first(), T + 180);
}

void CompanionDecisionGateTest::refusalStillPrunesButKeepsState_data()
{
    QTest::addColumn<bool>("balloon");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("inFlight");
    QTest::newRow("balloon open") << true << true << false;
    QTest::newRow("model unavailable") << false << false << false;
    QTest::newRow("request open") << false << true << true;
}

// A refusal still drops starts older than an hour: the one 4'000 s old goes and the one 100 s old
// stays. Everything else must be left as it was.
void CompanionDecisionGateTest::refusalStillPrunesButKeepsState()
{
    QFETCH(bool, balloon);
    QFETCH(bool, available);
    QFETCH(bool, inFlight);
    CompanionDecisionGate gate(T);
    gate.attempts = {T - 4'000, T - 100};
    gate.inFlight = inFlight;
    // Already in the past, so the time cannot be what causes the refusal.
    gate.nextAttempt = T - 1;
    CompanionActivity activity;
    activity.bubble = balloon;
    QVERIFY(!gate.begin(T, activity, available));
    QCOMPARE(gate.attempts, QList<double>{T - 100});
    QCOMPARE(gate.nextAttempt, T - 1);
    QCOMPARE(gate.inFlight, inFlight);
}

void CompanionDecisionGateTest::suspendPostponesOnlyForward_data()
{
    QTest::addColumn<double>("nextAttempt");
    QTest::addColumn<double>("expected");
    QTest::newRow("later already kept") << T + 500 << T + 500;
    QTest::newRow("past becomes now + 180") << T - 10 << T + 180;
}

// Suspending keeps the later of the planned time and now + 180. T + 500 is later than T + 180 and
// stays, while T - 10 moves to T + 180. The open request is given up as well.
void CompanionDecisionGateTest::suspendPostponesOnlyForward()
{
    QFETCH(double, nextAttempt);
    QFETCH(double, expected);
    CompanionDecisionGate gate(T);
    gate.inFlight = true;
    gate.nextAttempt = nextAttempt;
    gate.suspend(T);
    QCOMPARE(gate.nextAttempt, expected);
    QVERIFY(!gate.inFlight);
}

void CompanionDecisionGateTest::activityPredicates_data()
{
    QTest::addColumn<CompanionActivity>("activity");
    QTest::addColumn<bool>("animation");
    QTest::addColumn<bool>("decision");
    // Flips one field of a default activity through a member pointer. Flipping instead of setting
    // works for fields that start true, such as enabled, as well as for those that start false, so
    // each row tests a single condition.
    const auto with = [](auto field) {
        CompanionActivity activity;
        activity.*field = !(activity.*field);
        return activity;
    };
    QTest::newRow("default") << CompanionActivity{} << true << true;
    QTest::newRow("disabled") << with(&CompanionActivity::enabled) << false << false;
    QTest::newRow("hidden") << with(&CompanionActivity::visible) << false << false;
    QTest::newRow("paused") << with(&CompanionActivity::paused) << false << false;
    QTest::newRow("discreet") << with(&CompanionActivity::discreet) << false << false;
    QTest::newRow("suspended") << with(&CompanionActivity::suspended) << false << false;
    QTest::newRow("locked") << with(&CompanionActivity::locked) << false << false;
    // The one field here that separates the two answers: an open balloon blocks decisions but not
    // animation.
    QTest::newRow("balloon keeps animating") << with(&CompanionActivity::bubble) << true << false;
    QTest::newRow("low power") << with(&CompanionActivity::lowPower) << false << false;
    QTest::newRow("reduced motion") << with(&CompanionActivity::reducedMotion) << false << false;
}

void CompanionDecisionGateTest::activityPredicates()
{
    QFETCH(CompanionActivity, activity);
    QFETCH(bool, animation);
    QFETCH(bool, decision);
    QCOMPARE(activity.permitsAnimation(), animation);
    QCOMPARE(activity.permitsAutomaticDecision(), decision);
    // The gate is due and the model available, so the activity alone decides. begin() must agree
    // with permitsAutomaticDecision().
    CompanionDecisionGate gate(T - 45);
    QCOMPARE(gate.begin(T, activity, true), decision);
}

// The next action comes 10 + 14 × variation seconds later: 0.6 gives 18.4 and 0.85 gives 21.9. The
// variation is first brought into the range 0 to 0.999, and a value that is not a number becomes
// 0.5, which gives 17.
void CompanionDecisionGateTest::routineTake_data()
{
    QTest::addColumn<double>("variation");
    QTest::addColumn<double>("travelledAgo"); // negative: never
    QTest::addColumn<int>("pending");         // -1: none
    QTest::addColumn<int>("expected");        // -1: none
    QTest::addColumn<double>("nextIn");
    const int walk = int(CompanionIntent::walk), rest = int(CompanionIntent::rest), hop = int(CompanionIntent::hop),
              sleep = int(CompanionIntent::sleep), wave = int(CompanionIntent::wave);
    QTest::newRow("0.6 after a recent travel rests") << 0.6 << 10.0 << -1 << rest << 18.4;
    // After 45 s without travel a walk comes first, even over a suggested hop.
    QTest::newRow("45 s since travel forces a walk") << 0.99 << 45.0 << hop << walk << 23.86;
    QTest::newRow("never travelled walks") << 0.75 << -1.0 << -1 << walk << 20.5;
    QTest::newRow("pending taken") << 0.1 << 10.0 << wave << wave << 11.4;
    QTest::newRow("1 counts as 0.999") << 1.0 << 10.0 << -1 << sleep << 23.986;
    QTest::newRow("-0.2 counts as 0") << -0.2 << 10.0 << -1 << walk << 10.0;
    QTest::newRow("not a number counts as 0.5")
        << std::numeric_limits<double>::quiet_NaN() << 10.0 << -1 << walk << 17.0;
    QTest::newRow("0.85 hops") << 0.85 << 10.0 << -1 << hop << 21.9;
}

void CompanionDecisionGateTest::routineTake()
{
    QFETCH(double, variation);
    QFETCH(double, travelledAgo);
    QFETCH(int, pending);
    QFETCH(int, expected);
    QFETCH(double, nextIn);
    const double now = 500;
    // A routine first acts 5 s after it is built, so starting it 100 s back makes it due now.
    CompanionRoutine routine(now - 100);
    if (travelledAgo >= 0)
        routine.lastTravel = now - travelledAgo;
    if (pending >= 0)
        routine.suggest(CompanionIntent(pending));
    const std::optional<CompanionIntent> intent = routine.take(now, CompanionActivity{}, true, false, variation);
    QCOMPARE(intent ? int(*intent) : -1, expected);
    QCOMPARE(routine.nextAction, now + nextIn);
    // The suggestion is used up even when a forced walk took its place.
    QVERIFY(!routine.pending);
    // Every row expects an intent, so the comparison above has already ended the test if there was
    // none, and the optional holds a value here.
    const bool travelled = *intent == CompanionIntent::walk || *intent == CompanionIntent::climb;
    // Walking and climbing restart the travel clock; resting, hopping and the others must leave it
    // alone.
    QCOMPARE(routine.lastTravel == now, travelled);
}

// Follows one routine through the ways take() can return nothing. At 7 s and at 20 s it is refused
// and put off by six seconds, to 13 and 26; while occupied it keeps its time.
void CompanionDecisionGateTest::routineHoldsOff()
{
    CompanionRoutine routine(0);
    QCOMPARE(routine.nextAction, 5.0);
    QVERIFY(!routine.take(4.9, CompanionActivity{}, true, false, 0.5));
    // Initiatives off, or an activity that forbids them: six more seconds.
    QVERIFY(!routine.take(7, CompanionActivity{}, false, false, 0.5));
    QCOMPARE(routine.nextAction, 13.0);
    CompanionActivity balloon;
    balloon.bubble = true;
    QVERIFY(!routine.take(20, balloon, true, false, 0.5));
    QCOMPARE(routine.nextAction, 26.0);
    // Occupied: nothing changes.
    QVERIFY(!routine.take(30, CompanionActivity{}, true, true, 0.5));
    QCOMPARE(routine.nextAction, 26.0);
    // An explicit delay counts from the time passed in: 30 + 2 gives 32.
    routine.deferActions(30, 2);
    QCOMPARE(routine.nextAction, 32.0);
}

// The gate and the routine need no window, so a core application without a display is enough.
QTEST_GUILESS_MAIN(CompanionDecisionGateTest)
#include "CompanionDecisionGateTest.moc"
