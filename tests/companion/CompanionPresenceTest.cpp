/*
 * Drives a TavrelCompanion through a scripted desktop, session and privacy lock and checks where
 * the pet stands, when it shows and how often it wakes. Before each test or data row, init()
 * builds fresh preferences in a temporary folder and a desktop with one screen. The test then
 * adjusts these, calls make() for a companion that points at them, and shows it with show() or
 * attach(). Places are compared in y-up coordinates, both on the panel and in the stored
 * preferences. Changes that arrive as notices or timer steps are awaited with the QTRY macros,
 * which run the event loop.
 */
#include "Tavrel/companion/CompanionClip.h"
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/widgets/CompanionBubblePanel.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/companion/widgets/X11DesktopPresence.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/WindowLocale.h"

#include <QAbstractButton>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

using Screen = DesktopPresence::Screen;

// Qt's y-down screens: a 1400×900 primary and a 1000×700 one on its right,
// top-aligned (in the y-up space it spans y 200...900).
const Screen primary{QStringLiteral("A"), QRect(0, 0, 1400, 900), QRect(0, 0, 1400, 900)};
const Screen second{QStringLiteral("B"), QRect(1400, 0, 1000, 700), QRect(1400, 0, 1000, 700)};

// The timers running on the companion's objects: its own, its panel's and
// its view's.
QList<QTimer *> activeTimers(const TavrelCompanion &companion)
{
    // findChildren() searches the whole object tree below the companion. The panel is searched as
    // a tree of its own, and is skipped while there is none, as before the first show or after
    // stop().
    QList<QTimer *> timers = companion.findChildren<QTimer *>();
    if (companion.petPanel())
        timers += companion.petPanel()->findChildren<QTimer *>();
    QList<QTimer *> active;
    for (QTimer *timer : std::as_const(timers))
        if (timer->isActive())
            active.append(timer);
    return active;
}

// What a wake-up of the companion can change: the place, the picture, the
// fade's step, the beat and the walk itself.
struct PetState {
    QPoint place;
    qint64 picture = 0;
    qreal fade = 1;
    double beat = 0;
    bool moving = false;

    // Compares member by member and exactly, so the smallest step of the fade or the beat counts
    // as a change.
    bool operator==(const PetState &) const = default;

    static PetState of(const TavrelCompanion &companion)
    {
        // The place is rounded to whole pixels, so a step that moves the pet by less than a pixel
        // compares equal unless something else changed too. The picture is told apart by its cache
        // key rather than by its pixels, which keeps the comparison cheap on each wake-up.
        const CompanionPetView *view = companion.petView();
        return {companion.panelFrame().topLeft().toPoint(),
                view && view->sprite() ? view->sprite()->image.cacheKey() : 0,
                view ? view->fadeProgress() : 1, companion.lastBeat(), companion.motion().has_value()};
    }
};

} // namespace

class CompanionPresenceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void placement_data();
    void placement();
    void aRemovedScreenBringsThePetBack();
    void moveToScreenAndRecenter();
    void resizeTo250();
    void dragsAreClampedAndCrossScreens();
    void thePlaceIsWrittenOffTheInterfaceThread_data();
    void thePlaceIsWrittenOffTheInterfaceThread();
    void presenceFollowsTheDesktop_data();
    void presenceFollowsTheDesktop();
    void aWorkspaceSwitchHidesUntilSeenAgain();
    void theBeatWakesOnlyWhenNeeded();
    void aRestingPetWakesOnlyForWhatIsDue_data();
    void aRestingPetWakesOnlyForWhatIsDue();
    void aWalkRunsOnOneTimerThatWakesOnlyForChanges();
    void aRestingFrameChangeWakesThreeTimesAtMost();
    void aRestingFrameChangeWakesForItsTwoPictures();
    void anAbsentPetWaitsOnlyForNotices();
    void walkDurations_data();
    void walkDurations();
    void hopEndsWhereItStarted();
    void climbFromNearAnEdge_data();
    void climbFromNearAnEdge();
    void limitedAnimationFreezesTheFrame_data();
    void limitedAnimationFreezesTheFrame();
    void dragThroughThePetView();
    void missingSpritesAndWayland();
    void titlesFollowTheLanguage();

private:
    std::unique_ptr<TavrelCompanion> make();
    QPointF saved() const;
    QPointF savedOnDisk() const;

    // Holds preferences.json and memory.json. Declared before the preferences so that at
    // destruction the folder goes after the object that uses a file in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedDesktopPresence> m_desktop;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    // The one fixture object that is not rebuilt between tests: a lock set by one row would reach
    // the next, so init() unlocks it.
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    // Handed to the companion as its sprite folder by make(). A test that wants another folder
    // must set it before calling make().
    QString m_sprites;
};

// Qt Test calls this before each test function, and again before each of its data rows, so a place
// saved by one row is not found by the next.
void CompanionPresenceTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    m_desktop = std::make_unique<ScriptedDesktopPresence>();
    // Tests that need the second screen replace this list before make().
    m_desktop->screenList = {primary};
    m_session = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
    m_sprites.clear();
}

// The companion is a local of each test and is gone by now, so nothing still points at the
// desktop. The other objects stay until the next init() replaces them.
void CompanionPresenceTest::cleanup()
{
    m_desktop.reset();
}

// The options carry plain pointers to the fixture's objects, so the returned companion must be
// destroyed before init() or cleanup() replaces them. Holding it in a local of the test ensures
// that.
std::unique_ptr<TavrelCompanion> CompanionPresenceTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.desktop = m_desktop.get();
    options.spriteFolder = m_sprites;
    return std::make_unique<TavrelCompanion>(options);
}

// Reads through the same Preferences object as the companion, so it sees a new place before the
// file does. The fallback of -1 matches none of the expected places, which makes a missing key
// fail the comparison.
QPointF CompanionPresenceTest::saved() const
{
    return {m_preferences->doubleValue(QStringLiteral("companionX"), -1),
            m_preferences->doubleValue(QStringLiteral("companionY"), -1)};
}

// What a new start would read: the file alone, not this process's values.
QPointF CompanionPresenceTest::savedOnDisk() const
{
    const Preferences file(m_preferences->filePath());
    return {file.doubleValue(QStringLiteral("companionX"), -1), file.doubleValue(QStringLiteral("companionY"), -1)};
}

void CompanionPresenceTest::placement_data()
{
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<QPointF>("expected");
    // The default panel is 148 wide, so the pet starts at x = 1400 - 148 - 40 = 1212, 40 points
    // from the right edge and 12 above the bottom.
    QTest::newRow("first start: lower-right corner") << QJsonObject{} << QPointF(1400 - 148 - 40, 12);
    QTest::newRow("saved position restored")
        << QJsonObject{{"companionX", 300}, {"companionY", 400}} << QPointF(300, 400);
    // Both axes are clamped so that the whole panel stays on the screen: x 5000 becomes 1400 - 148
    // = 1252 and y -80 becomes 0.
    QTest::newRow("saved position clamped")
        << QJsonObject{{"companionX", 5000}, {"companionY", -80}} << QPointF(1400 - 148, 0);
    QTest::newRow("no y: height 0") << QJsonObject{{"companionX", 300}} << QPointF(300, 0);
    // A stored x that is no number still counts as a saved place, with x read as 0. The pet does
    // not fall back to the first-start corner, and the valid y of 50 is kept.
    QTest::newRow("x of another type") << QJsonObject{{"companionX", "far"}, {"companionY", 50}} << QPointF(0, 50);
}

void CompanionPresenceTest::placement()
{
    QFETCH(QJsonObject, stored);
    QFETCH(QPointF, expected);
    // For the first-start row this merges an empty object, so no place is stored when the
    // companion looks for one.
    m_preferences->update(stored);
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->visible());
    QVERIFY(companion->petPanel());
    QCOMPARE(companion->panelFrame().topLeft(), expected);
    // The place is stored as soon as the pet is shown, even when it was clamped or chosen by
    // default.
    QCOMPARE(saved(), expected);
    QVERIFY(companion->petPanel()->isVisible());
    QVERIFY(companion->heartbeatRunning());
    QVERIFY(m_desktop->prepared.contains(companion->petPanel()));
    // The pet takes the pointer only on the opaque pixels of its frame.
    const QRegion region = m_desktop->regions.value(companion->petPanel());
    // Checked first, since two empty regions would pass the comparison that follows.
    QVERIFY(!region.isEmpty());
    QCOMPARE(region, companion->petView()->opaqueRegion());
    // The corner of the frame is transparent, so a click there is not taken by the pet.
    QVERIFY(!region.contains(QPoint(1, 1)));
    companion->stop();
    // stop() gives up the panel, so later code must test petPanel() for null before using it.
    QVERIFY(!companion->petPanel());
}

// Starts the pet on the second screen and takes that screen away. From (2000, 500) x is pulled
// back to 1400 - 148 = 1252, while y stays at 500 because 500 + 148 still fits the primary
// screen's height of 900.
void CompanionPresenceTest::aRemovedScreenBringsThePetBack()
{
    m_desktop->screenList = {primary, second};
    m_preferences->update({{"companionX", 2000}, {"companionY", 500}});
    const auto companion = make();
    companion->show();
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(2000, 500));
    m_desktop->setScreens({primary});
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(1400 - 148, 500));
    // Stored at once, so the next start does not look for the pet on the missing screen.
    QCOMPARE(saved(), QPointF(1400 - 148, 500));
    companion->stop();
}

void CompanionPresenceTest::moveToScreenAndRecenter()
{
    m_desktop->screenList = {primary, second};
    const auto companion = make();
    companion->show();
    // The index is that of the desktop's screen list, so 1 is the screen on the right. The pet
    // lands in its lower-right corner: x = 2400 - 148 - 24 = 2228 and y = 200 + 10 = 210.
    companion->moveToScreen(1);
    // The second screen's visible frame is y-up (1400, 200, 1000, 700).
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(2400 - 148 - 24, 210));
    QCOMPARE(saved(), QPointF(2400 - 148 - 24, 210));
    companion->recenter();
    // Back on the primary screen, but with a right margin of 30 instead of the 40 used at a first
    // start, so x is 1222 and not 1212.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(1400 - 148 - 30, 12));
    QCOMPARE(saved(), QPointF(1400 - 148 - 30, 12));
    companion->stop();
}

// Asks for a size above the limit near the upper-right corner, so that both the size and the place
// have to be corrected. The stored (1300, 800) lies beyond what the panel allows on either axis.
void CompanionPresenceTest::resizeTo250()
{
    m_preferences->update({{"companionX", 1300}, {"companionY", 800}});
    const auto companion = make();
    // A walk of the routine would move it before its place is stored.
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    companion->show();
    companion->setSize(250);
    // 250 is limited to 200. The panel and its view must follow together, or the picture and the
    // window would differ in size.
    QCOMPARE(companion->size(), 200.0);
    QCOMPARE(companion->petPanel()->size(), QSize(200, 200));
    QCOMPARE(companion->petView()->size(), QSize(200, 200));
    // The larger panel leaves less room: x is at most 1400 - 200 = 1200 and y at most 900 - 200 =
    // 700.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(1200, 700));
    // Stored after a short pause, by a writer of its own.
    QTRY_COMPARE_WITH_TIMEOUT(m_preferences->number(QStringLiteral("companionSize")), std::optional<double>(200),
                              60000);
    QTRY_COMPARE_WITH_TIMEOUT(saved(), QPointF(1200, 700), 60000);
    companion->stop();
}

// drag() takes the wanted lower-left corner of the panel, not a distance, so the calls below do
// not add up.
void CompanionPresenceTest::dragsAreClampedAndCrossScreens()
{
    m_desktop->screenList = {primary, second};
    const auto companion = make();
    companion->show();
    const QPointF before = saved();
    companion->beginDrag();
    QVERIFY(companion->dragging());
    companion->drag(QPointF(-50, -50));
    // Clamped on both axes to the lower-left corner of the primary screen.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(0, 0));
    companion->drag(QPointF(1500, 300));
    // x = 1500 lies beyond the primary screen, so the drag carries the pet onto the second one
    // without being stopped at the shared edge.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(1500, 300));
    companion->drag(QPointF(2390, 890));
    // Clamped against the second screen, whose right edge is 2400 and whose top is 900 in y-up
    // space, giving (2252, 752).
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(2400 - 148, 900 - 148));
    QCOMPARE(saved(), before); // not saved during the drag
    companion->endDrag();
    QVERIFY(!companion->dragging());
    // endDrag() is what stores the place, once for the whole drag.
    QCOMPARE(saved(), QPointF(2400 - 148, 900 - 148));
    companion->stop();
}

void CompanionPresenceTest::thePlaceIsWrittenOffTheInterfaceThread_data()
{
    QTest::addColumn<bool>("walk");
    QTest::addColumn<bool>("quitAtOnce");
    QTest::newRow("end of a drag") << false << false;
    QTest::newRow("end of a walk") << true << false;
    // The quit row skips the waiting, so stop() itself has to see the pending write through.
    QTest::newRow("end of a walk, then quit") << true << true;
}

// Ends a drag or a walk while another holder has the preferences file locked, then checks memory
// and disk separately. The new place must be readable in this process under the lock, and reach
// the file after the lock is released.
void CompanionPresenceTest::thePlaceIsWrittenOffTheInterfaceThread()
{
    QFETCH(bool, walk);
    QFETCH(bool, quitAtOnce);
    m_preferences->update({{"companionX", 100}, {"companionY", 8}});
    const auto companion = make();
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    companion->show();
    // The walk covers 118 - 100 = 18 points, which takes one second, so the place is ready soon
    // after the lock is taken.
    const QPointF place = walk ? QPointF(118, 8) : QPointF(400, 300);
    {
        // Another writer holds the file meanwhile: a write on the interface
        // thread would wait for it, give up at its deadline and keep the
        // place in memory only.
        const FileLock other(m_preferences->filePath() + QStringLiteral(".lock"));
        QVERIFY(other.held());
        if (walk) {
            companion->move(place, CompanionPose::walk(CompanionFacing::right), false);
            QVERIFY(companion->motion());
            // The place is stored when the walk ends, so the test waits for that while the lock is
            // still held.
            QTRY_VERIFY_WITH_TIMEOUT(!companion->motion(), 60000);
        } else {
            companion->beginDrag();
            companion->drag(place);
            companion->endDrag();
        }
        QCOMPARE(companion->panelFrame().topLeft(), place);
        // This process reads the new place at once.
        QCOMPARE(saved(), place);
    }
    if (quitAtOnce) {
        companion->stop();
        // Compared without waiting: by the time stop() returns the file must hold the place, since
        // a process that quits gets no later chance to write it.
        QCOMPARE(savedOnDisk(), place);
        return;
    }
    // The lock was released at the end of the block above, and the writer may need a while to
    // notice, hence the polling.
    QTRY_COMPARE_WITH_TIMEOUT(savedOnDisk(), place, 30000);
    QCOMPARE(saved(), place);
    companion->stop();
}

void CompanionPresenceTest::presenceFollowsTheDesktop_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("heartbeat");
    QTest::newRow("nothing") << QString() << true << true;
    // Hidden behind a full-screen window, the pet still counts its heartbeat as running, because
    // it must come back by itself. The lock, sleep, user switch, privacy and hide rows expect it
    // stopped.
    QTest::newRow("full screen in front") << "fullscreen" << false << true;
    QTest::newRow("screen locked") << "lock" << false << false;
    QTest::newRow("asleep") << "sleep" << false << false;
    QTest::newRow("another user") << "switch" << false << false;
    QTest::newRow("privacy lock") << "privacy" << false << false;
    QTest::newRow("hidden") << "hide" << false << false;
    QTest::newRow("paused keeps it shown") << "pause" << true << true;
}

// Applies one change from the table, checks the panel and the heartbeat, then undoes the changes
// and expects the pet back.
void CompanionPresenceTest::presenceFollowsTheDesktop()
{
    QFETCH(QString, change);
    QFETCH(bool, shown);
    QFETCH(bool, heartbeat);
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->petPanel()->isVisible());
    if (change == QLatin1String("fullscreen"))
        m_desktop->covers = true;
    else if (change == QLatin1String("lock"))
        m_session->lock();
    else if (change == QLatin1String("sleep"))
        m_session->sleep();
    else if (change == QLatin1String("switch"))
        m_session->switchAway();
    else if (change == QLatin1String("privacy"))
        m_privacy.setLocked(true);
    else if (change == QLatin1String("hide"))
        companion->hide();
    else if (change == QLatin1String("pause"))
        companion->setPaused(true);
    // Setting a field such as covers sends no notice, so the check is asked for here. Its result
    // is in place when the call returns and needs no waiting.
    companion->checkPresence();
    QCOMPARE(companion->petPanel()->isVisible(), shown);
    QCOMPARE(companion->heartbeatRunning(), heartbeat);
    // Everything undone: the pet comes back at the next check.
    m_desktop->covers = false;
    // These calls are made whichever change was applied, so a row does not need an undo step of
    // its own.
    m_session->unlock();
    m_session->wake();
    m_session->switchBack();
    m_privacy.setLocked(false);
    // hide() turns off the companion's own wish to be visible, which no desktop event restores. It
    // has to be shown again explicitly.
    if (!companion->visible())
        companion->show();
    companion->checkPresence();
    QVERIFY(companion->petPanel()->isVisible());
    QVERIFY(companion->heartbeatRunning());
    companion->stop();
}

// Follows the beat's timer through rest, absence, return, a walk and the stop. heartbeatInterval()
// is 0 when the timer has nothing to wait for, while heartbeatRunning() may still be true because
// a notice can cause a beat.
void CompanionPresenceTest::theBeatWakesOnlyWhenNeeded()
{
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->petPanel()->isVisible());
    // Nothing falls due within the hour: neither the routine's next action
    // nor the next automatic request.
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    // The two deadlines use different clocks: the routine counts in uptime() and the gate in
    // now(). Mixing them would put a deadline at a meaningless time.
    companion->gate().nextAttempt = TavrelCompanion::now() + 3600;
    companion->checkPresence();
    // At rest on screen, the beat waits for them: the desktop is not polled.
    const auto restingBeat = [&] {
        // In milliseconds. The hour is the upper bound, and the lower one leaves 100 seconds for a
        // slow machine between setting the deadlines and reading the interval.
        return companion->heartbeatInterval() > 3'500'000 && companion->heartbeatInterval() <= 3'600'000;
    };
    QVERIFY2(restingBeat(), qPrintable(QString::number(companion->heartbeatInterval())));
    // A full-screen window in front: the desktop's notice sends the pet
    // away, and while it is away nothing wakes it but the next notice.
    m_desktop->setCovers(true);
    // The notice is acted on from the event loop, so the panel may still be visible right after
    // setCovers().
    QTRY_VERIFY(!companion->petPanel()->isVisible());
    QVERIFY(companion->fullscreen());
    QVERIFY(companion->heartbeatRunning());
    QCOMPARE(companion->heartbeatInterval(), 0);
    m_desktop->setCovers(false);
    QTRY_VERIFY(companion->petPanel()->isVisible());
    QVERIFY(!companion->fullscreen());
    // Back, the routine acts again a while later, however long it was away.
    QVERIFY2(companion->heartbeatInterval() > 5000 && companion->heartbeatInterval() <= 6000,
             qPrintable(QString::number(companion->heartbeatInterval())));
    // The return set the routine's next action a few seconds ahead. It is pushed out again, or the
    // beat would keep waiting for that instead of the hour.
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    companion->checkPresence();
    QVERIFY2(restingBeat(), qPrintable(QString::number(companion->heartbeatInterval())));
    // A walk's steps carry the beat: its own timer rests, and a check a
    // notice asks for mid-walk comes on a step.
    companion->perform(CompanionIntent::walk, 0.9);
    QVERIFY(companion->motion());
    QCOMPARE(companion->heartbeatInterval(), 0);
    QVERIFY(companion->heartbeatRunning());
    const double before = companion->lastBeat();
    // The value does not change, but the notice is still sent, and that is what asks for the beat
    // awaited next.
    m_desktop->setCovers(false);
    QTRY_VERIFY(companion->lastBeat() > before);
    QVERIFY(companion->motion());
    QTRY_VERIFY_WITH_TIMEOUT(!companion->motion(), 30'000);
    // The walk left the two deadlines alone, so with its end the beat goes back to waiting for
    // them.
    QVERIFY2(restingBeat(), qPrintable(QString::number(companion->heartbeatInterval())));
    companion->stop();
    QCOMPARE(companion->heartbeatInterval(), 0);
}

void CompanionPresenceTest::aRestingPetWakesOnlyForWhatIsDue_data()
{
    // Seconds from now; the beat is expected that long from now, or not at
    // all (0).
    QTest::addColumn<QString>("setting");
    QTest::addColumn<double>("routineIn");
    QTest::addColumn<double>("requestIn");
    QTest::addColumn<double>("hourEndsIn"); // the oldest of a full hour's requests leaves it
    QTest::addColumn<double>("expected");
    const double never = 3600;
    QTest::newRow("the routine's next action") << QString() << 30.0 << never << -1.0 << 30.0;
    QTest::newRow("the next automatic request") << QString() << never << 20.0 << -1.0 << 20.0;
    // The next request would be due in 10 seconds, but the hour's quota is used up until its
    // oldest entry expires in 50, so the later time wins.
    QTest::newRow("an hour's requests all made") << QString() << never << 10.0 << 50.0 << 50.0;
    // The routine is due in 5 seconds and the request is 10 seconds overdue, yet neither may wake
    // a pet that is not to act by itself. The paused row expects the same.
    QTest::newRow("automatic actions off: nothing") << "manual" << 5.0 << -10.0 << -1.0 << 0.0;
    QTest::newRow("paused: nothing") << "paused" << 5.0 << -10.0 << -1.0 << 0.0;
}

void CompanionPresenceTest::aRestingPetWakesOnlyForWhatIsDue()
{
    QFETCH(QString, setting);
    QFETCH(double, routineIn);
    QFETCH(double, requestIn);
    QFETCH(double, hourEndsIn);
    QFETCH(double, expected);
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->petPanel()->isVisible());
    QCOMPARE(companion->pose(), CompanionPose::idle(CompanionFacing::frontRight));
    // Nothing the pet owns runs faster than its next change: the beat waits
    // for what falls due, a frame for its own delay; only a cross-fade
    // between two pictures steps quickly, and it ends.
    const auto noFastTimer = [&] {
        // The list is collected anew on each call, so timers created since the last look are
        // included.
        QList<QTimer *> timers = companion->findChildren<QTimer *>();
        timers += companion->petPanel()->findChildren<QTimer *>();
        for (QTimer *timer : std::as_const(timers)) {
            // A fade's steps come on the pet's one timer.
            const bool fadeStep =
                companion->petView()->fading() && timer->interval() <= CompanionPetView::fadeMilliseconds;
            // Half a second is the limit for a timer at rest. An inactive timer may keep a short
            // interval without harm.
            if (timer->isActive() && !fadeStep && timer->interval() < 500) {
                qWarning() << "active timer" << timer->objectName() << timer->interval() << "ms";
                return false;
            }
        }
        return true;
    };
    if (setting == QLatin1String("manual"))
        companion->setAutomatic(false);
    else if (setting == QLatin1String("paused"))
        companion->setPaused(true);
    // Read once, so the next request and the list of past attempts are measured from the same
    // moment.
    const double wallNow = TavrelCompanion::now();
    companion->routine().nextAction = CompanionRoutine::uptime() + routineIn;
    companion->gate().nextAttempt = wallNow + requestIn;
    if (hourEndsIn > 0) {
        QList<double> attempts;
        // Fills the quota exactly. With hourEndsIn = 50 the oldest attempt is 3550 seconds old and
        // leaves the hour in 50 seconds; the others follow 180 seconds apart, so one place becomes
        // free at that time.
        for (int index = 0; index < CompanionDecisionGate::hourlyLimit; ++index)
            attempts.append(wallNow - 3600 + hourEndsIn + 180 * index);
        companion->gate().attempts = attempts;
    }
    companion->checkPresence();
    const auto beatsAsExpected = [&] {
        const int interval = companion->heartbeatInterval();
        if (expected == 0)
            return interval == 0;
        // One millisecond above allows for rounding up, and five seconds below for time lost since
        // the deadline was set. For 30 seconds the interval must lie above 25,000 and not above
        // 30,001.
        return interval <= expected * 1000 + 1 && interval > (expected - 5) * 1000;
    };
    QVERIFY2(beatsAsExpected(), qPrintable(QString::number(companion->heartbeatInterval())));
    QVERIFY(noFastTimer());
    // A notice of the desktop: one beat comes at once, and it finds the
    // timers as slow as before.
    const double started = companion->lastBeat();
    m_desktop->setCovers(false);
    QTRY_VERIFY(companion->lastBeat() > started);
    QVERIFY(!companion->motion());
    QVERIFY(companion->petPanel()->isVisible());
    QVERIFY(noFastTimer());
    // The extra beat must not invent a deadline where there was none, nor lose one that is still
    // ahead.
    QCOMPARE(companion->heartbeatInterval() > 0, expected > 0);
    // Frames showing the same picture in a row are one wait.
    const CompanionClip away = CompanionClip::forPose(CompanionPose::idle(CompanionFacing::backLeft));
    QCOMPARE(away.indices.at(2), away.indices.at(3));
    // alikeFrames() counts the frames from the given index on that show the same picture. Frames 2
    // and 3 are alike, so it gives 2 from index 2, while frame 1 differs from frame 2 and gives 1.
    QCOMPARE(TavrelCompanion::alikeFrames(away, 2), 2);
    QCOMPARE(TavrelCompanion::alikeFrames(away, 1), 1);
    QCOMPARE(TavrelCompanion::alikeFrames(away, int(away.indices.size()) - 1), 2); // the last and the first
    companion->stop();
}

// Listens to the pet's timers during a walk and compares its state at each wake-up with the one
// before.
void CompanionPresenceTest::aWalkRunsOnOneTimerThatWakesOnlyForChanges()
{
    m_preferences->update({{"companionX", 100}, {"companionY", 8}});
    const auto companion = make();
    companion->attach(nullptr);
    companion->perform(CompanionIntent::walk, 0.9);
    QVERIFY(companion->motion());
    // Every timer the walk may wake by, made by now, is watched: a wake-up
    // that leaves everything as it was is one too many.
    PetState last = PetState::of(*companion);
    int wakeUps = 0;
    QStringList idle;
    QList<QTimer *> timers = companion->findChildren<QTimer *>();
    timers += companion->petPanel()->findChildren<QTimer *>();
    for (QTimer *timer : std::as_const(timers))
        connect(timer, &QTimer::timeout, companion.get(), [&, timer] {
            // Qt calls slots in the order they were connected, so this runs after the handlers
            // connected earlier and sees what the wake-up has already done.
            ++wakeUps;
            const PetState now = PetState::of(*companion);
            // At most eight idle wake-ups are described, which keeps a failure message readable.
            if (now == last && idle.size() < 8)
                idle << QStringLiteral("%1 ms timer at (%2, %3)")
                            .arg(timer->interval())
                            .arg(now.place.x())
                            .arg(now.place.y());
            last = now;
        });
    // Its steps, frames and fades and the beats that fall due meanwhile are
    // all on one timer, whatever is under way when looked at.
    int most = 0;
    bool faded = false;
    const auto look = [&] {
        // The look is called repeatedly by the wait below. It gathers its findings as a side
        // effect and returns true once the walk is over, which ends the wait.
        if (!companion->motion())
            return true;
        // Keeps the largest number seen, so a second timer that ran for a moment is remembered if
        // a look caught it.
        most = std::max(most, int(activeTimers(*companion).size()));
        faded = faded || companion->petView()->fadeProgress() < 1;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(look(), 30'000);
    QCOMPARE(most, 1);
    // Shows that a cross-fade was seen during the walk. Without one, the claim that fades share
    // the timer would be untested.
    QVERIFY(faded);
    // Without a single wake-up the list of idle ones would be empty for the wrong reason.
    QVERIFY(wakeUps > 0);
    QVERIFY2(idle.isEmpty(), qPrintable(idle.join(QStringLiteral("; "))));
    QCOMPARE(companion->pose(), CompanionPose::idle(CompanionFacing::frontRight));
    companion->stop();
}

void CompanionPresenceTest::aRestingFrameChangeWakesThreeTimesAtMost()
{
    // A resting pet changes frame every second or so: the change, one blend
    // half-way and the new frame at the end of the fade are all it wakes for.
    const auto companion = make();
    companion->attach(nullptr);
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    QVERIFY(!companion->motion());
    const auto picture = [&] {
        const CompanionPetView *view = companion->petView();
        return view && view->sprite() ? view->sprite()->image.cacheKey() : 0;
    };
    // Taken before the event loop runs again, so it is the resting picture that the first change
    // replaces.
    const qint64 first = picture();
    double beat = companion->lastBeat();
    int wakeUps = 0;
    bool changed = false;
    bool faded = false;
    QList<QTimer *> timers = companion->findChildren<QTimer *>();
    timers += companion->petPanel()->findChildren<QTimer *>();
    // With no timer to connect to, the wait below could only run into its timeout.
    QVERIFY(!timers.isEmpty());
    for (QTimer *timer : std::as_const(timers))
        connect(timer, &QTimer::timeout, companion.get(), [&] {
            // The presence check's beats are not the picture's.
            if (companion->lastBeat() != beat) {
                // A wake-up on which the beat moved on is left out of the count, and the new beat
                // is remembered so that the next wake-up is judged afresh.
                beat = companion->lastBeat();
                return;
            }
            if (faded)
                return;
            // Stays true once the picture has differed from the first one. Wake-ups before that
            // belong to the wait for the change and are not counted.
            changed = changed || picture() != first;
            if (!changed)
                return;
            ++wakeUps;
            // A view that is no longer fading has reached the new frame, so this wake-up is the
            // last one counted.
            faded = !companion->petView()->fading();
        });
    QTRY_VERIFY_WITH_TIMEOUT(faded, 30'000);
    QVERIFY(!companion->motion());
    QVERIFY2(wakeUps <= 3, qPrintable(QString::number(wakeUps)));
    companion->stop();
}

void CompanionPresenceTest::aRestingFrameChangeWakesForItsTwoPictures()
{
    // Until the fade's first blend the old picture shows: the change wakes
    // when that blend is due and draws it at once, then the new frame ends
    // the fade. Nothing is drawn at a third wake-up.
    const auto companion = make();
    companion->attach(nullptr);
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    QVERIFY(!companion->motion());
    const CompanionPetView *view = companion->petView();
    const auto picture = [&] { return view && view->sprite() ? view->sprite()->image.cacheKey() : 0; };
    const qint64 first = picture();
    double beat = companion->lastBeat();
    QList<qreal> drawn;
    bool changed = false;
    bool ended = false;
    QList<QTimer *> timers = companion->findChildren<QTimer *>();
    timers += companion->petPanel()->findChildren<QTimer *>();
    for (QTimer *timer : std::as_const(timers))
        connect(timer, &QTimer::timeout, companion.get(), [&] {
            if (companion->lastBeat() != beat) {
                beat = companion->lastBeat();
                return;
            }
            changed = changed || picture() != first;
            if (!changed || ended)
                return;
            // Records how far the fade is at each wake-up from the change on, which shows both
            // their number and what they drew.
            drawn.append(view->fadeProgress());
            ended = !view->fading();
        });
    QTRY_VERIFY_WITH_TIMEOUT(ended, 30'000);
    QVERIFY(!companion->motion());
    // On a machine so loaded that the first wake-up comes after the whole
    // fade, the new frame is all it draws.
    const QList<qreal> halves{0.5, 1.0};
    // The comparison is exact, which works because 0.5 and 1.0 have exact binary values.
    QVERIFY2(drawn == halves || drawn == QList<qreal>{1.0},
             qPrintable(QStringList([&] {
                            QStringList list;
                            for (qreal progress : std::as_const(drawn))
                                list << QString::number(progress);
                            return list;
                        }())
                            .join(QStringLiteral(", "))));
    companion->stop();
}

// Sends the pet away in the middle of a walk, the moment when the most is under way, and expects
// no active timer to be left.
void CompanionPresenceTest::anAbsentPetWaitsOnlyForNotices()
{
    const auto companion = make();
    companion->attach(nullptr);
    companion->perform(CompanionIntent::walk, 0.9);
    QVERIFY(companion->motion());
    // Gone mid-walk, mid-fade perhaps: nothing of the pet's stays due.
    QTRY_VERIFY(companion->petView()->fadeProgress() < 1);
    m_desktop->setCovers(true);
    QTRY_VERIFY(!companion->petPanel()->isVisible());
    QVERIFY(companion->heartbeatRunning());
    QCOMPARE(activeTimers(*companion).size(), 0);
    // A notice that changes nothing: one look, and still nothing is due.
    const double before = companion->lastBeat();
    // Still covered, so the notice brings one beat and no change. The timers are counted again
    // afterwards, since that beat could have started one.
    m_desktop->setCovers(true);
    QTRY_VERIFY(companion->lastBeat() > before);
    QVERIFY(!companion->petPanel()->isVisible());
    QCOMPARE(activeTimers(*companion).size(), 0);
    m_desktop->setCovers(false);
    QTRY_VERIFY(companion->petPanel()->isVisible());
    companion->stop();
}

void CompanionPresenceTest::aWorkspaceSwitchHidesUntilSeenAgain()
{
    const auto companion = make();
    companion->attach(nullptr);
    // Set before the switch is announced, because the companion asks about its workspace while
    // handling the announcement.
    m_desktop->elsewhere = true;
    m_desktop->switchWorkspace();
    QVERIFY(companion->spaceSuspended());
    // Checked without waiting: the pet must be hidden by the time the switch has been handled, or
    // it would flash on the new workspace.
    QVERIFY(!companion->petPanel()->isVisible());
    QVERIFY(companion->heartbeatRunning());
    // A time in the distant past makes the next check due at once instead of after a pause.
    QCOMPARE(companion->nextPresenceCheck(), TavrelCompanion::distantPast);
    companion->checkPresence();
    QVERIFY(!companion->petPanel()->isVisible());
    // Its workspace is not asked again until the desktop says it changed.
    QCOMPARE(companion->heartbeatInterval(), 0);
    // Unlike the plain field, the setter also sends a notice, which is what brings the pet back
    // here.
    m_desktop->setElsewhere(false);
    QTRY_VERIFY(companion->petPanel()->isVisible());
    QVERIFY(!companion->spaceSuspended());
    companion->stop();
}

void CompanionPresenceTest::walkDurations_data()
{
    QTest::addColumn<double>("distance");
    QTest::addColumn<double>("duration");
    QTest::newRow("18 points: 1 s") << 18.0 << 1.0;
    // The duration is not simply distance over one speed: 18 points in 1 second is 18 points a
    // second, while 360 in 10 seconds is 36.
    QTest::newRow("360 points: 10 s") << 360.0 << 10.0;
}

// Reads the planned duration right after move(), so the test does not wait for the walk. Start and
// end share the height 8, which makes the distance purely horizontal.
void CompanionPresenceTest::walkDurations()
{
    QFETCH(double, distance);
    QFETCH(double, duration);
    m_preferences->update({{"companionX", 100}, {"companionY", 8}});
    const auto companion = make();
    companion->show();
    companion->move(QPointF(100 + distance, 8), CompanionPose::walk(CompanionFacing::right), false);
    QVERIFY(companion->motion());
    QCOMPARE(companion->motion()->duration, duration);
    QCOMPARE(companion->motion()->end, QPointF(100 + distance, 8));
    QCOMPARE(companion->pose(), CompanionPose::walk(CompanionFacing::right));
    companion->stop();
}

void CompanionPresenceTest::hopEndsWhereItStarted()
{
    m_preferences->update({{"companionX", 500}, {"companionY", 8}});
    const auto companion = make();
    companion->show();
    companion->perform(CompanionIntent::hop);
    QVERIFY(companion->motion());
    QCOMPARE(companion->motion()->duration, 1.65);
    // A hop comes back to its starting point, so the distance says nothing about it. Its fixed
    // duration and the hop flag are what set it apart from a walk.
    QCOMPARE(companion->motion()->end, companion->motion()->start);
    QVERIFY(companion->motion()->hop);
    QCOMPARE(companion->pose(), CompanionPose::hop());
    companion->stop();
}

void CompanionPresenceTest::climbFromNearAnEdge_data()
{
    QTest::addColumn<double>("fromEdge");
    QTest::addColumn<bool>("climbs");
    QTest::addColumn<QPointF>("end");
    // The limit for climbing lies between 20 and 30 points from the edge. From 30 the pet first
    // walks at its own height to x = 0; from 20 it goes to the edge and up to y = 180 in one
    // motion.
    QTest::newRow("30 points: walks to the edge first") << 30.0 << false << QPointF(0, 8);
    QTest::newRow("20 points: climbs") << 20.0 << true << QPointF(0, 180);
}

void CompanionPresenceTest::climbFromNearAnEdge()
{
    QFETCH(double, fromEdge);
    QFETCH(bool, climbs);
    QFETCH(QPointF, end);
    m_preferences->update({{"companionX", fromEdge}, {"companionY", 8}});
    const auto companion = make();
    companion->show();
    companion->perform(CompanionIntent::climb);
    QVERIFY(companion->motion());
    QCOMPARE(companion->motion()->end, end);
    // Checks the first motion only, so the walking row ends with a walk to the left and does not
    // follow what comes after it.
    QCOMPARE(companion->pose(), climbs ? CompanionPose::climb() : CompanionPose::walk(CompanionFacing::left));
    companion->stop();
}

void CompanionPresenceTest::limitedAnimationFreezesTheFrame_data()
{
    QTest::addColumn<bool>("reduced");
    QTest::addColumn<bool>("saving");
    QTest::newRow("reduced motion") << true << false;
    QTest::newRow("low power") << false << true;
}

// Limits the animation during a walk, which must stop both the walk and the frames, then lifts the
// limit and expects the resting clip to play again.
void CompanionPresenceTest::limitedAnimationFreezesTheFrame()
{
    QFETCH(bool, reduced);
    QFETCH(bool, saving);
    const auto companion = make();
    companion->show();
    companion->perform(CompanionIntent::walk, 0.9);
    QVERIFY(companion->motion());
    QVERIFY(companion->frameTimerRunning());
    m_desktop->reduced = reduced;
    m_desktop->saving = saving;
    // Taken before the check, so the lower bound of six seconds holds however long the check
    // takes.
    const double before = CompanionRoutine::uptime();
    companion->checkPresence();
    QVERIFY(!companion->motion());
    QVERIFY(!companion->frameTimerRunning());
    // The walk was cut short, so the routine is held back as well and does not start another
    // action immediately.
    QVERIFY(companion->routine().nextAction >= before + 6);
    QVERIFY(!companion->activity().permitsAnimation());
    // Lifted: the routine waits 6 s more and the resting clip plays again.
    m_desktop->reduced = false;
    m_desktop->saving = false;
    // Measured afresh, since lifting the limit starts a new wait instead of continuing the earlier
    // one.
    const double lifted = CompanionRoutine::uptime();
    companion->checkPresence();
    QVERIFY(companion->routine().nextAction >= lifted + 6);
    QVERIFY(companion->frameTimerRunning());
    QCOMPARE(companion->pose(), CompanionPose::idle(CompanionFacing::frontRight));
    companion->stop();
}

// Sends real mouse events to the view, whose y runs downwards, while the panel's place runs
// upwards. Positions are relative to the view, which moves along with the panel.
void CompanionPresenceTest::dragThroughThePetView()
{
    m_preferences->update({{"companionX", 300}, {"companionY", 300}});
    const auto companion = make();
    companion->show();
    CompanionPetView *view = companion->petView();
    const QPoint press(74, 120);
    QTest::mousePress(view, Qt::LeftButton, {}, press);
    QTest::mouseMove(view, press + QPoint(3, 0));
    // Three points are still taken as an unsteady click, so neither the drag nor the place
    // changes.
    QVERIFY(!companion->dragging());
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(300, 300));
    QTest::mouseMove(view, press + QPoint(20, 0));
    QVERIFY(companion->dragging());
    // The whole 20 points count once the drag begins, including those below the threshold: 300 +
    // 20 = 320.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(320, 300));
    QCOMPARE(saved(), QPointF(300, 300));
    // Back within 4 points of the press: still a drag, the offset kept.
    QTest::mouseMove(view, press + QPoint(-20 + 2, -10));
    // The panel already stands at x = 320, so a position 18 to the left of the press gives 320 -
    // 18 = 302. Ten up in the view adds to y: 300 + 10 = 310.
    QCOMPARE(companion->panelFrame().topLeft(), QPointF(302, 310));
    QTest::mouseRelease(view, Qt::LeftButton, {}, press + QPoint(-20 + 2, -10));
    QVERIFY(!companion->dragging());
    // The release uses the same view position after the panel has moved under it. Applying it as
    // another step would give (284, 320), so the stored place must be that of the last move.
    QCOMPARE(saved(), QPointF(302, 310));
    companion->stop();
}

void CompanionPresenceTest::missingSpritesAndWayland()
{
    // Declared before the companion, so the folder still exists for as long as a companion may
    // look into it.
    QTemporaryDir empty;
    m_sprites = empty.path();
    auto companion = make();
    companion->show();
    // The pet refuses to show without its pictures and reports why in error(), rather than opening
    // an empty panel.
    QVERIFY(!companion->visible());
    QCOMPARE(*companion->error(), QStringLiteral("Les dessins du compagnon ne sont pas disponibles."));
    QVERIFY(!companion->heartbeatRunning());
    m_sprites.clear();
    m_desktop->reason = QStringLiteral("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau.");
    // The new companion is built before the old one is destroyed, so for a moment two of them
    // point at the same desktop and preferences.
    companion = make();
    companion->show();
    QVERIFY(!companion->visible());
    QCOMPARE(*companion->error(), m_desktop->reason);
    m_desktop->reason.clear();
    // The same companion is asked again: an earlier refusal does not stick once the reason is
    // gone.
    companion->show();
    QVERIFY(companion->visible());
    companion->stop();
    // The real layer refuses on any platform but X11 (here: offscreen).
    X11DesktopPresence real(QDBusConnection(QStringLiteral("none")));
    // Compares the wording too, since the scripted reason above repeats the real layer's sentence.
    QCOMPARE(real.unavailableReason(),
             QStringLiteral("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau."));
}

void CompanionPresenceTest::titlesFollowTheLanguage()
{
    // The language is read from the process-wide preferences, not from the fixture's own, so
    // init() does not reset it between tests.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    WindowLocale::shared().advance();
    const auto companion = make();
    companion->attach(nullptr);
    QVERIFY(companion->petPanel());
    QCOMPARE(companion->petPanel()->windowTitle(), QStringLiteral("Compagnon Tavrel"));

    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    WindowLocale::shared().advance();
    // The open panel is renamed in place when the language advances; it is not shown anew.
    QCOMPARE(companion->petPanel()->windowTitle(), QStringLiteral("Tavrel Companion"));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
    WindowLocale::shared().advance();
    QCOMPARE(companion->petPanel()->windowTitle(), QStringLiteral("Tavrel-Begleiter"));

    // An open balloon takes the new language and keeps what was typed.
    companion->openDialogue();
    QVERIFY(companion->bubble());
    companion->setDraft(QStringLiteral("Une question en cours"));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    WindowLocale::shared().advance();
    const auto buttonTexts = [&] {
        // Asks the bubble anew on each call, because the buttons may have been replaced by the
        // language change.
        QStringList texts;
        for (const QAbstractButton *button : companion->bubble()->findChildren<QAbstractButton *>())
            texts.append(button->text());
        return texts;
    };
    QVERIFY2(buttonTexts().contains(QStringLiteral("Reply")), qPrintable(buttonTexts().join(u'|')));
    // A leftover French button would mean that the old texts are still shown beside the new ones.
    QVERIFY(!buttonTexts().contains(QStringLiteral("Répondre")));
    QCOMPARE(companion->draft(), QStringLiteral("Une question en cours"));
    // One view exactly: a second one would mean that the new language added a dialogue without
    // removing the old.
    QCOMPARE(companion->bubble()->findChildren<CompanionDialogueView *>().size(), 1);
    companion->closeDialogue(false, false);

    // Puts back the French set at the start, as the change would otherwise outlive this test in
    // the shared preferences.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    WindowLocale::shared().advance();
    companion->stop();
}

// Creates the application, whose event loop the timers need, and runs the private slots as tests.
// The class is declared in a source file, so its generated moc code has to be included after it.
QTEST_MAIN(CompanionPresenceTest)
#include "CompanionPresenceTest.moc"
