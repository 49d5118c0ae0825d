// Blocking work run on a worker: its value, its exception and the thread the
// awaiting task resumes on.

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/OffThread.h"

#include <QCoroTask>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <future>
#include <memory>
#include <stdexcept>

namespace {

// The threads seen by the work and by the coroutine after its co_await. The pointers are only
// compared, never followed.
struct Seen {
    QThread *worker = nullptr;
    QThread *resumed = nullptr;
};

[[noreturn]] void throwKind(const QString &kind)
{
    if (kind == QLatin1String("bridge"))
        throw BridgeError(QStringLiteral("bridge message"));
    if (kind == QLatin1String("file"))
        throw FileError(QStringLiteral("file message"));
    if (kind == QLatin1String("cancellation"))
        throw CancellationError();
    if (kind == QLatin1String("runtime"))
        throw std::runtime_error("runtime message");
    // Any other kind throws an int, which shows that exceptions outside the std::exception family
    // get through as well.
    throw 42;
}

// The most derived of the thrown types the caller can name, with its text.
QString caught(std::exception_ptr error)
{
    try {
        // Rethrowing gives the handlers below the exception's real type. The first match wins, so
        // the specific types stand before std::runtime_error, and an exception that had been
        // turned into another type on its way would come back under a different prefix.
        std::rethrow_exception(error);
    } catch (const BridgeError &failure) {
        return QStringLiteral("bridge: ") + failure.message();
    } catch (const FileError &failure) {
        return QStringLiteral("file: ") + failure.description();
    } catch (const CancellationError &) {
        return QStringLiteral("cancellation");
    } catch (const std::runtime_error &failure) {
        return QStringLiteral("runtime: ") + QString::fromUtf8(failure.what());
    } catch (int value) {
        return QStringLiteral("int: %1").arg(value);
    } catch (...) {
        return QStringLiteral("other");
    }
}

} // namespace

class OffThreadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void valueComesBackFromAWorker()
    {
        Seen seen;
        // `seen` is a parameter and not a capture: a coroutine's frame keeps its parameters, while
        // captures stay behind in the lambda object.
        const int value = Async::waitFor([](Seen &seen) -> QCoro::Task<int> {
            // Captures that own something, awaited by name as callers must.
            const auto factor = std::make_shared<int>(6);
            // This lambda is a temporary that is gone before the co_await below, so the task must
            // hold the work, with its share of `factor`, by itself.
            QCoro::Task<int> running = OffThread::run([&seen, factor] {
                seen.worker = QThread::currentThread();
                return *factor * 7;
            });
            const int result = co_await std::move(running);
            // This line runs after the resumption, so it records where the awaiting task went on.
            seen.resumed = QThread::currentThread();
            co_return result;
        }(seen));
        QCOMPARE(value, 42);
        QVERIFY(seen.worker);
        // The work ran off the test's thread, yet the coroutine came back to it; both halves are
        // needed, since running everything in place would satisfy the second alone.
        QVERIFY(seen.worker != QThread::currentThread());
        QCOMPARE(seen.resumed, QThread::currentThread());
    }

    // Work held by name may be handed over inside the co_await expression:
    // only a lambda written there is a temporary of it.
    void namedWorkAwaitedInPlace()
    {
        const int value = Async::waitFor([]() -> QCoro::Task<int> {
            const auto factor = std::make_shared<QString>(QStringLiteral("abcdef"));
            const auto reading = [factor] { return int(factor->size()); };
            // `reading` is a local of the coroutine, so it lives in the frame across the
            // suspension.
            const int result = co_await OffThread::run(reading);
            co_return result;
        }());
        QCOMPARE(value, 6);
    }

    void valueIsMovedOut()
    {
        // A unique_ptr cannot be copied, so this compiles only if the result is moved at every
        // step from the worker to the caller.
        const std::unique_ptr<QString> value = Async::waitFor(
            OffThread::run([] { return std::make_unique<QString>(QStringLiteral("moved, never copied")); }));
        QVERIFY(value);
        QCOMPARE(*value, QStringLiteral("moved, never copied"));
    }

    void voidWorkRuns()
    {
        Seen seen;
        Async::waitFor([](Seen &seen) -> QCoro::Task<void> {
            QCoro::Task<void> running = OffThread::run([&seen] { seen.worker = QThread::currentThread(); });
            co_await std::move(running);
            seen.resumed = QThread::currentThread();
        }(seen));
        QVERIFY(seen.worker);
        QVERIFY(seen.worker != QThread::currentThread());
        QCOMPARE(seen.resumed, QThread::currentThread());
    }

    void givenPoolRunsTheWork()
    {
        QThreadPool pool;
        // The work counts the busy threads of the pool it was given and finds itself: 1. Run on
        // another pool, it would find 0 here.
        const int active = Async::waitFor(OffThread::run([&pool] { return pool.activeThreadCount(); }, &pool));
        QCOMPARE(active, 1);
    }

    void exceptionKeepsItsType_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("returnsValue");
        QTest::addColumn<QString>("expected");
        const QList<std::pair<QString, QString>> kinds{
            {QStringLiteral("bridge"), QStringLiteral("bridge: bridge message")},
            {QStringLiteral("file"), QStringLiteral("file: file message")},
            {QStringLiteral("cancellation"), QStringLiteral("cancellation")},
            {QStringLiteral("runtime"), QStringLiteral("runtime: runtime message")},
            {QStringLiteral("int"), QStringLiteral("int: 42")},
        };
        // Each kind gives two rows, as work returning a value and work returning nothing: ten rows
        // in all.
        for (const auto &[kind, expected] : kinds) {
            QTest::addRow("%s value", qPrintable(kind)) << kind << true << expected;
            QTest::addRow("%s void", qPrintable(kind)) << kind << false << expected;
        }
    }

    void exceptionKeepsItsType()
    {
        QFETCH(QString, kind);
        QFETCH(bool, returnsValue);
        QFETCH(QString, expected);
        Seen seen;
        std::exception_ptr error;
        Async::waitFor([](QString kind, bool returnsValue, Seen &seen, std::exception_ptr &error) -> QCoro::Task<void> {
            try {
                if (returnsValue) {
                    // The explicit `-> int` is needed: the body has no return statement, so the
                    // type would otherwise be deduced as void and this branch would repeat the
                    // other one.
                    QCoro::Task<int> running = OffThread::run([kind]() -> int { throwKind(kind); });
                    co_await std::move(running);
                } else {
                    QCoro::Task<void> running = OffThread::run([kind] { throwKind(kind); });
                    co_await std::move(running);
                }
            } catch (...) {
                // The exception is kept and not examined here, so that the checks run in the test
                // function itself, where a failed one can return.
                error = std::current_exception();
            }
            // Placed after the handler, this records the thread on which the coroutine resumed
            // with an exception.
            seen.resumed = QThread::currentThread();
        }(kind, returnsValue, seen, error));
        QVERIFY(error);
        QCOMPARE(caught(error), expected);
        QCOMPARE(seen.resumed, QThread::currentThread());
    }

    // A caller on a thread of its own, with its own event loop, is resumed
    // there and not on the interface thread.
    void resumesOnTheCallersThread()
    {
        QThread caller;
        caller.start();
        QObject context;
        // The object's thread decides where invokeMethod() runs the functor below: it is queued to
        // the event loop of `caller`.
        context.moveToThread(&caller);
        std::promise<Seen> result;
        QMetaObject::invokeMethod(&context, [&result] {
            // The detached coroutine suspends and lets the functor return, which leaves the
            // caller's event loop free to resume it. `seen` lives in the coroutine's frame, and
            // `result` outlives it because the test waits for the value.
            Async::detach([](std::promise<Seen> &result) -> QCoro::Task<void> {
                Seen seen;
                QCoro::Task<void> running = OffThread::run([&seen] { seen.worker = QThread::currentThread(); });
                co_await std::move(running);
                seen.resumed = QThread::currentThread();
                // The value is set last, since the test thread may stop this event loop as soon as
                // it has it.
                result.set_value(seen);
            }(result));
        });
        // get() blocks the test thread without running events, so a resumption wrongly posted to
        // this thread would never run.
        const Seen seen = result.get_future().get();
        caller.quit();
        // A QThread must have finished before it is destroyed, hence the wait after quit().
        caller.wait();
        QCOMPARE(seen.resumed, &caller);
        QVERIFY(seen.worker && seen.worker != &caller && seen.worker != QThread::currentThread());
    }
};

QTEST_GUILESS_MAIN(OffThreadTest)
#include "OffThreadTest.moc"
