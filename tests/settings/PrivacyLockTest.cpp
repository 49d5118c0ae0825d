/*
 * Checks when the privacy lock engages, what releases it and what it keeps in the preferences,
 * with no window and no real owner check. Each test builds a World, which stores the given
 * preferences before it creates the lock that reads them. The test then scripts the owner's
 * answers in owner->results and calls the lock directly or through scripted session events.
 * Leaving and returning take their times as arguments, so no test sits through a delay.
 */
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingNotifications.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/TempXdg.h"

#include <QSignalSpy>
#include <QTest>

using Result = OwnerAuthenticator::Result;

namespace {

// One lock over its own preferences, its owner check scripted.
struct World {
    // Declared first, so it is built before the preferences are touched and destroyed after the
    // lock and the recorder.
    TempXdg xdg;
    RecordingNotifications notifications;
    std::shared_ptr<ScriptedOwnerAuthenticator> owner = std::make_shared<ScriptedOwnerAuthenticator>();
    std::unique_ptr<TavrelPrivacy> privacy;

    explicit World(const QJsonObject &stored = {})
    {
        // Set before the lock is created, so that what the lock does to notifications is counted
        // from the start.
        DesktopNotifications::setShared(&notifications);
        Preferences::standard().update(stored);
        privacy = std::make_unique<TavrelPrivacy>(TavrelPrivacy::Options{nullptr, owner, false});
    }
    ~World()
    {
        // Members are destroyed only after this body has run. Without the explicit reset, the lock
        // would still exist when the shared notifications are taken away.
        privacy.reset();
        DesktopNotifications::setShared(nullptr);
    }
};

// The moment of leaving, in seconds like the delay. Returns are offsets from it: t0 + 61 is past a
// delay of 60, t0 + 30 is not.
const double t0 = 800'000'000;

} // namespace

class PrivacyLockTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startsLockedWhenSwitchedOn()
    {
        World on(QJsonObject{{"privacyLockEnabled", true}});
        QVERIFY(on.privacy->enabled());
        QVERIFY(on.privacy->locked());
        // This World stores nothing, so the key is absent and the lock takes its default, which is
        // off. What the first World stored must not reach it.
        World off;
        QVERIFY(!off.privacy->enabled());
        QVERIFY(!off.privacy->locked());
    }

    void storedDelay_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << qint64(60);
        QTest::newRow("zero") << QJsonValue(0) << qint64(0);
        QTest::newRow("five minutes") << QJsonValue(300) << qint64(300);
        // A value that is not offered falls back to 60: 120 does, and so does -5. The text "300"
        // falls back for its type, although the number 300 is accepted.
        QTest::newRow("two minutes is not offered") << QJsonValue(120) << qint64(60);
        QTest::newRow("negative") << QJsonValue(-5) << qint64(60);
        QTest::newRow("a text") << QJsonValue("300") << qint64(60);
    }
    void storedDelay()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(qint64, delay);
        QJsonObject preferences{{"privacyLockEnabled", true}};
        // Undefined stands for an absent key, so nothing is stored. Reading the missing key gives
        // Undefined again, which lets the last comparison serve this row too.
        if (!stored.isUndefined())
            preferences.insert(QStringLiteral("privacyLockDelay"), stored);
        World world(preferences);
        QCOMPARE(world.privacy->delay(), delay);
        // Read, never corrected in the file.
        QCOMPARE(Preferences::standard().value(QStringLiteral("privacyLockDelay")), stored);
    }

    // Leaving and coming back, with the times given.
    void leaving_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("delay");
        QTest::addColumn<double>("returnAfter"); // < 0: no return
        QTest::addColumn<bool>("sleep");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("timerRunning");
        // With a delay of 0, didLeave() locks by itself and no timer is started.
        QTest::newRow("no delay locks at once") << true << qint64(0) << -1.0 << false << true << false;
        QTest::newRow("back within the minute") << true << qint64(60) << 30.0 << false << false << false;
        QTest::newRow("back after the minute") << true << qint64(60) << 61.0 << false << true << false;
        // The deadline itself counts as passed: a return 300 seconds after leaving, with a delay
        // of 300, finds the lock on.
        QTest::newRow("back exactly at the deadline") << true << qint64(300) << 300.0 << false << true << false;
        QTest::newRow("still away, timer armed") << true << qint64(300) << -1.0 << false << false << true;
        // Sleep does not wait for the rest of the delay: it locks at once and ends the running
        // timer.
        QTest::newRow("sleep while away") << true << qint64(300) << -1.0 << true << true << false;
        QTest::newRow("switched off, away") << false << qint64(0) << -1.0 << false << false << false;
        QTest::newRow("switched off, sleep") << false << qint64(60) << -1.0 << true << false << false;
    }
    void leaving()
    {
        QFETCH(bool, enabled);
        QFETCH(qint64, delay);
        QFETCH(double, returnAfter);
        QFETCH(bool, sleep);
        QFETCH(bool, locked);
        QFETCH(bool, timerRunning);
        World world(QJsonObject{{"privacyLockEnabled", enabled}, {"privacyLockDelay", delay}});
        // A lock that is switched on starts locked. It is opened first, or the rows that expect it
        // open would fail and the others would prove nothing.
        if (enabled) {
            world.owner->results = {Result::authenticated};
            QVERIFY(Async::waitFor(world.privacy->unlock()));
        }
        world.privacy->didLeave(t0);
        if (sleep)
            world.privacy->systemLock();
        if (returnAfter >= 0)
            world.privacy->didReturn(t0 + returnAfter);
        QCOMPARE(world.privacy->locked(), locked);
        QCOMPARE(world.privacy->leaveTimerRunning(), timerRunning);
        // The deadline goes with the timer: it is set while the timer runs, and gone once the lock
        // has engaged or the user is back.
        QCOMPARE(world.privacy->deadline().has_value(), timerRunning);
    }

    // The session's own events, as the application wires them.
    void followsTheSession_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("locked");
        QTest::newRow("sleep") << true << QStringLiteral("sleep") << true;
        QTest::newRow("screen lock") << true << QStringLiteral("lock") << true;
        // Waking does not undo the lock that sleep engaged.
        QTest::newRow("sleep and wake") << true << QStringLiteral("sleep wake") << true;
        QTest::newRow("user switch only") << true << QStringLiteral("away back") << false;
        QTest::newRow("switched off, screen lock") << false << QStringLiteral("lock") << false;
        QTest::newRow("switched off, sleep") << false << QStringLiteral("sleep") << false;
        // The word "unfollow" is no session event: it calls follow(nullptr), after which the sleep
        // and the screen lock go unheard.
        QTest::newRow("no longer followed") << true << QStringLiteral("unfollow sleep lock") << false;
    }
    void followsTheSession()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, events);
        QFETCH(bool, locked);
        // No delay is stored, so the default of 60 applies, and yet sleep and screen lock are
        // expected to engage the lock at once.
        World world(QJsonObject{{"privacyLockEnabled", enabled}});
        if (enabled) {
            world.owner->results = {Result::authenticated};
            QVERIFY(Async::waitFor(world.privacy->unlock()));
        }
        ScriptedSessionEvents session;
        world.privacy->follow(&session);
        // Created after the unlock, so it counts only what the events below cause. A lock that
        // engages signals once, also for "sleep wake".
        QSignalSpy engaged(world.privacy.get(), &TavrelPrivacy::lockEngaged);
        for (const QString &event : events.split(QLatin1Char(' '))) {
            if (event == QLatin1String("sleep"))
                session.sleep();
            else if (event == QLatin1String("wake"))
                session.wake();
            else if (event == QLatin1String("lock"))
                session.lock();
            else if (event == QLatin1String("away"))
                session.switchAway();
            else if (event == QLatin1String("back"))
                session.switchBack();
            else if (event == QLatin1String("unfollow"))
                world.privacy->follow(nullptr);
        }
        QCOMPARE(world.privacy->locked(), locked);
        QCOMPARE(engaged.count(), locked ? 1 : 0);
        // Unlocking the screen leaves the privacy lock on.
        session.unlock();
        QCOMPARE(world.privacy->locked(), locked);
    }

    void authentication_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("unlocked");
        QTest::addColumn<QString>("error");
        QTest::newRow("owner") << int(Result::authenticated) << true << QString();
        // Cancelling is the user's own choice and leaves no error, while a refusal and an
        // unavailable check each leave their own text.
        QTest::newRow("cancelled") << int(Result::cancelled) << false << QString();
        QTest::newRow("refused") << int(Result::refused) << false << TavrelPrivacy::failedText();
        QTest::newRow("unavailable") << int(Result::unavailable) << false << TavrelPrivacy::unavailableText();
    }
    void authentication()
    {
        QFETCH(int, result);
        QFETCH(bool, unlocked);
        QFETCH(QString, error);
        World world(QJsonObject{{"privacyLockEnabled", true}});
        world.owner->results = {Result(result)};
        QCOMPARE(Async::waitFor(world.privacy->unlock()), unlocked);
        QCOMPARE(world.privacy->locked(), !unlocked);
        // A missing error is read as an empty text, which is how the rows write "no error".
        QCOMPARE(world.privacy->error().value_or(QString()), error);
        QVERIFY(!world.privacy->authenticating());
        QCOMPARE(world.owner->reasons, QStringList{TavrelPrivacy::reason()});
    }

    // A lock while the owner is being asked closes the question and drops
    // its late answer without a word.
    void lockDuringAuthentication()
    {
        World world(QJsonObject{{"privacyLockEnabled", true}});
        // The scripted owner keeps its answer back, so unlock() stays suspended and the test can
        // act in the middle of the question.
        world.owner->hold = true;
        bool finished = false;
        // Starts as true, so that only a false really returned by unlock() passes the check at the
        // end.
        bool outcome = true;
        // The pointers are passed as parameters because a coroutine copies those into its own
        // frame. Captures would stay in the lambda object, a temporary that is gone before the
        // coroutine resumes.
        Async::detach([](TavrelPrivacy *privacy, bool *finished, bool *outcome) -> QCoro::Task<void> {
            *outcome = co_await privacy->unlock();
            *finished = true;
        }(world.privacy.get(), &finished, &outcome));
        QTRY_VERIFY(world.owner->waiting());
        QVERIFY(world.privacy->authenticating());
        // A second request while one runs yields false at once.
        QVERIFY(!Async::waitFor(world.privacy->unlock()));
        // Still one call: the second request was turned away before it reached the owner.
        QCOMPARE(world.owner->calls, 1);

        world.privacy->lock();
        QCOMPARE(world.owner->cancels, 1);
        // The question counts as over as soon as lock() returns, before the suspended coroutine
        // has been seen to finish.
        QVERIFY(!world.privacy->authenticating());
        // The coroutine writes to locals of this test, so it has to be finished before they go.
        QTRY_VERIFY(finished);
        QVERIFY(!outcome);
        QVERIFY(world.privacy->locked());
        QVERIFY(!world.privacy->error());
    }

    void switchingOnAndOff()
    {
        World world;
        // Stays at zero below: the owner has just been recognised, so switching the lock on does
        // not also engage it.
        QSignalSpy locked(world.privacy.get(), &TavrelPrivacy::lockedChanged);
        world.owner->results = {Result::cancelled};
        QVERIFY(!Async::waitFor(world.privacy->setEnabled(true)));
        QVERIFY(!world.privacy->enabled());
        QVERIFY(!world.privacy->error());

        world.owner->results = {Result::authenticated};
        QVERIFY(Async::waitFor(world.privacy->setEnabled(true)));
        QVERIFY(world.privacy->enabled());
        QVERIFY(!world.privacy->locked());
        QCOMPARE(locked.size(), 0);
        // Switching on clears the notifications once, though nothing was locked.
        QCOMPARE(world.notifications.removals, 1);
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("privacyLockEnabled")), true);

        // Off asks the owner too.
        world.owner->results = {Result::refused};
        QVERIFY(!Async::waitFor(world.privacy->setEnabled(false)));
        QVERIFY(world.privacy->enabled());
        world.owner->results = {Result::authenticated};
        QVERIFY(Async::waitFor(world.privacy->setEnabled(false)));
        QVERIFY(!world.privacy->enabled());
        // Two questions for switching on, cancelled then accepted, and two for switching off,
        // refused then accepted.
        QCOMPARE(world.owner->calls, 4);
        // The fallback is true, so a false can only come from what was stored.
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("privacyLockEnabled"), true), false);
        // Already off: nothing asked.
        QVERIFY(!Async::waitFor(world.privacy->setEnabled(false)));
        QCOMPARE(world.owner->calls, 4);
    }

    void lockClosesNotificationsOnlyWhenOn()
    {
        World world;
        world.privacy->lock();
        QCOMPARE(world.notifications.removals, 0);
        // The newer World has put its own recorder in place, so the removal is counted there and
        // not in the first one.
        World on(QJsonObject{{"privacyLockEnabled", true}});
        on.privacy->lock();
        QCOMPARE(on.notifications.removals, 1);
    }

    void delayIsWrittenAsChosen()
    {
        World world(QJsonObject{{"privacyLockEnabled", true}});
        // The lock is still engaged here: choosing a delay does not require unlocking first.
        world.privacy->setDelay(300);
        QCOMPARE(world.privacy->delay(), qint64(300));
        QCOMPARE(Preferences::standard().intValue(QStringLiteral("privacyLockDelay")), qint64(300));
    }
};

// Runs on a QCoreApplication, so what is tested here has to work without widgets or a display.
QTEST_GUILESS_MAIN(PrivacyLockTest)
#include "PrivacyLockTest.moc"
