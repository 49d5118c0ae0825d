// Cancellation sources, tokens and registrations, and the cancellable delay.

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/NextEmission.h"

#include <QCoroTask>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <stdexcept>
#include <thread>

// A bare signal source that the test fires by hand, since nextEmission waits on a QObject and one
// of its signals.
class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void stepped();
};

class CancellationTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void callbacksRunOnce()
    {
        Cancellation source;
        int calls = 0;
        // The registration has to stay in a local: letting go of it withdraws the callback, as
        // droppedRegistrationDoesNotRun shows.
        auto registration = source.token().onCancel([&calls] { ++calls; });
        QVERIFY(!source.token().isCancelled());
        source.cancel();
        source.cancel();
        QCOMPARE(calls, 1);
        QVERIFY(source.isCancelled() && source.token().isCancelled());
        QVERIFY_THROWS_EXCEPTION(CancellationError, source.token().throwIfCancelled());
    }

    void registrationAfterCancelRunsAtOnce()
    {
        Cancellation source;
        source.cancel();
        int calls = 0;
        // The source is already cancelled, so the callback runs inside onCancel itself, with no
        // turn of an event loop before the count is checked.
        auto registration = source.token().onCancel([&calls] { ++calls; });
        QCOMPARE(calls, 1);
        source.cancel();
        QCOMPARE(calls, 1);
    }

    void droppedRegistrationDoesNotRun()
    {
        Cancellation source;
        int calls = 0;
        {
            auto registration = source.token().onCancel([&calls] { ++calls; });
        }
        // The amounts differ so that a wrong total tells its cause: 1 for the callback whose scope
        // ended, 10 for the one released by reset, 11 for both.
        auto kept = source.token().onCancel([&calls] { calls += 10; });
        kept.reset();
        source.cancel();
        QCOMPARE(calls, 0);
    }

    void defaultTokenIsNeverCancelled()
    {
        const Cancellation::Token token;
        QVERIFY(!token.isCancelled());
        int calls = 0;
        auto registration = token.onCancel([&calls] { ++calls; });
        token.throwIfCancelled();
        QCOMPARE(calls, 0);
    }

    void childSource()
    {
        Cancellation parent;
        Cancellation child(parent.token());
        int childCalls = 0;
        auto registration = child.token().onCancel([&childCalls] { ++childCalls; });
        // A second child of the same parent: if cancelling it travelled upwards, the first child
        // would be cancelled too.
        Cancellation other(parent.token());
        other.cancel(); // a child never cancels its parent
        QVERIFY(!parent.isCancelled() && !child.isCancelled());
        parent.cancel();
        QVERIFY(child.isCancelled());
        QCOMPARE(childCalls, 1);
        // A child of a cancelled parent starts cancelled.
        Cancellation late(parent.token());
        QVERIFY(late.isCancelled());
    }

    void childOutlivedByParent()
    {
        Cancellation parent;
        {
            Cancellation child(parent.token());
        }
        parent.cancel(); // the dead child's link is gone; nothing to call
        QVERIFY(parent.isCancelled());
    }

    void callbackMayCancelAgain()
    {
        Cancellation source;
        int calls = 0;
        // The callback cancels the source that is calling it. The inner call must find the source
        // already cancelled and return, or the callback would run again without end; a plain mutex
        // held during callbacks would deadlock here.
        auto registration = source.token().onCancel([&] {
            ++calls;
            source.cancel();
        });
        source.cancel();
        QCOMPARE(calls, 1);
    }

    // Two emissions in one turn resume the wait once, and the second one's
    // queued call touches nothing of the ended wait (the sanitizers see it).
    void nextEmissionTwiceInOneTurn()
    {
        Emitter emitter;
        int resumed = 0;
        // The emitter and the counter are parameters, not captures: captures live in the closure,
        // a temporary that is gone after this statement while the coroutine goes on. A QCoro task
        // starts at once, so it is already waiting when the first signal comes.
        auto waiting = [](Emitter &source, int &count) -> QCoro::Task<void> {
            co_await Async::nextEmission(&source, &Emitter::stepped);
            ++count;
        }(emitter, resumed);
        QCOMPARE(resumed, 0);
        Q_EMIT emitter.stepped();
        Q_EMIT emitter.stepped();
        QCOMPARE(resumed, 0);
        QTRY_COMPARE(resumed, 1);
        // One more pass over the event queue gives a leftover call from the second emission its
        // chance to run and be counted.
        QCoreApplication::processEvents();
        QCOMPARE(resumed, 1);
    }

    void delayEnds() { Async::waitFor(Async::delay(std::chrono::milliseconds(1))); }

    void delayCancelledFromTheLoop()
    {
        Cancellation source;
        // The timer can fire only once waitFor turns the event loop, so the cancel meets a delay
        // already under way. With an hour to wait, the cancel is what ends it.
        QTimer::singleShot(0, this, [&source] { source.cancel(); });
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 Async::waitFor(Async::delay(std::chrono::hours(1), source.token())));
    }

    void delayCancelledFromAnotherThread()
    {
        Cancellation source;
        std::thread canceller;
        QTimer::singleShot(0, this, [&] { canceller = std::thread([&source] { source.cancel(); }); });
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 Async::waitFor(Async::delay(std::chrono::hours(1), source.token())));
        // The exception may arrive while cancel() is still running on the other thread; the join
        // keeps the source alive until that call has returned.
        canceller.join();
    }

    void delayAlreadyCancelled()
    {
        Cancellation source;
        source.cancel();
        QVERIFY_THROWS_EXCEPTION(CancellationError,
                                 Async::waitFor(Async::delay(std::chrono::hours(1), source.token())));
    }

    void waitForReturnsAndRethrows()
    {
        const int value = Async::waitFor([]() -> QCoro::Task<int> {
            co_await Async::delay(std::chrono::milliseconds(0));
            co_return 7;
        }());
        QCOMPARE(value, 7);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Async::waitFor([]() -> QCoro::Task<int> {
                                     co_await Async::delay(std::chrono::milliseconds(0));
                                     throw std::runtime_error("after suspending");
                                 }()));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Async::waitFor([]() -> QCoro::Task<void> {
                                     throw std::runtime_error("before suspending");
                                     // Never reached, but its presence makes the lambda a
                                     // coroutine. Without it the exception would leave the call
                                     // itself instead of being kept in the task for waitFor to
                                     // rethrow.
                                     co_return;
                                 }()));
    }

    void detachReportsErrors()
    {
        bool reported = false;
        Async::detach(
            []() -> QCoro::Task<void> {
                co_await Async::delay(std::chrono::milliseconds(0));
                throw CancellationError();
            }(),
            [&reported](std::exception_ptr error) {
                // An exception_ptr does not show its type, so it is thrown again here and caught
                // by type.
                try {
                    std::rethrow_exception(error);
                } catch (const CancellationError &) {
                    reported = true;
                }
            });
        QTRY_VERIFY(reported);
    }
};

QTEST_GUILESS_MAIN(CancellationTest)
#include "CancellationTest.moc"
