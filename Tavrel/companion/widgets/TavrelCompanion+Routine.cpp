#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/CompanionClip.h"
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

double randomVariation()
{
    return QRandomGenerator::global()->generateDouble();
}

} // namespace

CompanionActivity TavrelCompanion::activity() const
{
    CompanionActivity activity;
    activity.enabled = m_enabled;
    activity.visible = m_visible;
    activity.paused = m_paused;
    activity.discreet = m_discreet;
    activity.suspended = systemSuspended() || m_fullscreen || m_spaceSuspended;
    activity.locked = m_privacyLocked;
    activity.bubble = m_bubble || m_bubbleShowing;
    activity.lowPower = lowPower();
    activity.reducedMotion = reduceMotion();
    return activity;
}

bool TavrelCompanion::reduceMotion() const
{
    return m_monitor && m_desktop && m_desktop->reduceMotion();
}

bool TavrelCompanion::lowPower() const
{
    return m_monitor && m_desktop && m_desktop->lowPower();
}

bool TavrelCompanion::heartbeatRunning() const
{
    return m_heartbeatOn;
}

int TavrelCompanion::heartbeatInterval() const
{
    return m_heartbeat && m_heartbeat->isActive() ? m_heartbeat->interval() : 0;
}

bool TavrelCompanion::frameTimerRunning() const
{
    return m_frameTimer && m_frameTimer->isActive();
}

bool TavrelCompanion::poseTimerRunning() const
{
    return m_poseResetTimer && m_poseResetTimer->isActive();
}

void TavrelCompanion::stopTimer(QTimer *timer)
{
    if (timer)
        timer->stop();
}

void TavrelCompanion::startHeartbeat()
{
    if (!m_monitor || !m_enabled || !m_visible || systemSuspended() || m_privacyLocked || heartbeatRunning())
        return;
    if (!m_heartbeat) {
        m_heartbeat = new QTimer(this);
        connect(m_heartbeat, &QTimer::timeout, this, &TavrelCompanion::tick);
    }
    m_heartbeatOn = true;
    paceHeartbeat();
    installMouseMonitors();
}

void TavrelCompanion::stopHeartbeat()
{
    m_heartbeatOn = false;
    stopTimer(m_heartbeat);
}

void TavrelCompanion::paceHeartbeat()
{
    if (!m_heartbeat)
        return;
    // The beat's own timer wakes the process only when something falls due:
    // a walk's steps carry the beat while they run; otherwise it comes at
    // the next presence check, routine action or automatic request, and
    // while the pet is off screen only the presence check can happen.
    if (!m_heartbeatOn || (m_movementTimer && m_movementTimer->isActive())) {
        m_heartbeat->stop();
        return;
    }
    const bool away = !m_panel || !m_panel->isVisible();
    const double current = now();
    double wait = std::clamp(m_nextPresenceCheck - current, 0.0, awayBeatMs / 1000.0);
    if (!away) {
        // A pose held or a walk under way ends by calling here again.
        const bool occupied = m_motion.has_value() || poseTimerRunning() || m_dragging;
        if (!occupied)
            wait = std::min(wait, std::max(0.0, m_routine.nextAction - CompanionRoutine::uptime()));
        // A request due but not made waits for what stopped it: the next
        // presence check looks again.
        if (m_automaticInteractions && !m_automaticTask) {
            const double due = std::max(m_gate.nextAttempt, m_nextLocalModelCheck) - current;
            if (due > 0)
                wait = std::min(wait, due);
        }
    }
    const int interval = std::max(1, int(std::ceil(wait * 1000)));
    // A coarse timer may fire early, which would come before what is due.
    m_heartbeat->setTimerType(Qt::PreciseTimer);
    m_heartbeat->setSingleShot(true);
    m_heartbeat->start(interval);
}

void TavrelCompanion::tick()
{
    m_lastBeat = CompanionRoutine::uptime();
    if (now() >= m_nextPresenceCheck)
        checkPresence();
    updateMousePassthrough();
    advanceRoutine(CompanionRoutine::uptime());
    if (m_automaticInteractions)
        requestAutomatic(now());
    paceHeartbeat();
}

void TavrelCompanion::advanceRoutine(double now, std::optional<double> variation)
{
    if (m_dragging) {
        m_routine.deferActions(now);
        return;
    }
    const bool occupied = m_motion.has_value() || poseTimerRunning();
    const double v = variation.value_or(randomVariation());
    if (const std::optional<CompanionIntent> intent =
            m_routine.take(now, activity(), m_automaticInteractions, occupied, v))
        perform(*intent, variation);
}

void TavrelCompanion::perform(CompanionIntent intent, std::optional<double> variation)
{
    if (!activity().permitsAutomaticDecision() || m_dragging || !m_panel)
        return;
    settleStep();
    const QRectF frame = panelFrame();
    const std::optional<QRectF> screen = screenFor(frame.topLeft());
    if (!screen)
        return;
    const QRectF visible = *screen;
    const QPointF origin = frame.topLeft();
    switch (intent) {
    case CompanionIntent::rest:
        setPose(CompanionPose::idle(CompanionFacing::frontRight));
        break;
    case CompanionIntent::walk: {
        const QPointF target =
            CompanionGeometry::walkTarget(origin, frame.size(), visible, variation.value_or(randomVariation()));
        const CompanionFacing facing = target.x() >= origin.x() ? CompanionFacing::right : CompanionFacing::left;
        move(target, CompanionPose::walk(facing), false);
        break;
    }
    case CompanionIntent::wave:
        setPose(CompanionPose::wave());
        finishPose(2.5);
        break;
    case CompanionIntent::hop:
        move(origin, CompanionPose::hop(), true);
        break;
    case CompanionIntent::climb: {
        const double leftGap = origin.x() - visible.x();
        const double rightGap = visible.x() + visible.width() - (frame.x() + frame.width());
        const bool left = leftGap < rightGap;
        const double edgeX = left ? visible.x() : visible.x() + visible.width() - m_size;
        if (std::abs(frame.x() - edgeX) > 24)
            move(QPointF(edgeX, visible.y() + 8),
                 CompanionPose::walk(left ? CompanionFacing::left : CompanionFacing::right), false);
        else
            move(QPointF(edgeX, std::min(visible.y() + 180, visible.y() + visible.height() - m_size)),
                 CompanionPose::climb(), false);
        break;
    }
    case CompanionIntent::sleep:
        setPose(CompanionPose::sleep());
        finishPose(14);
        break;
    }
}

void TavrelCompanion::move(QPointF target, const CompanionPose &pose, bool hop)
{
    if (!m_panel)
        return;
    settleStep();
    const QRectF frame = panelFrame();
    const std::optional<QRectF> visible = screenFor(frame.topLeft());
    if (!visible)
        return;
    const QPointF end = CompanionGeometry::clamped(target, frame.size(), *visible);
    const double distance = std::hypot(end.x() - frame.x(), end.y() - frame.y());
    const double duration = hop ? 1.65 : std::max(1.0, distance / 36);
    m_motion = Motion{frame.topLeft(), end, CompanionRoutine::uptime(), duration, hop};
    setPose(pose);
    if (!m_monitor)
        return;
    if (!m_movementTimer) {
        m_movementTimer = new QTimer(this);
        m_movementTimer->setInterval(33);
        m_movementTimer->setTimerType(Qt::PreciseTimer);
        connect(m_movementTimer, &QTimer::timeout, this, &TavrelCompanion::advanceMotion);
    }
    m_movementTimer->start();
    paceHeartbeat();
}

void TavrelCompanion::advanceMotion()
{
    if (!m_panel || !m_motion || !activity().permitsAutomaticDecision()) {
        resetPose();
        return;
    }
    const Motion motion = *m_motion;
    const double t = std::clamp((CompanionRoutine::uptime() - motion.began) / motion.duration, 0.0, 1.0);
    const double e = t * t * (3 - 2 * t);
    double x = motion.start.x() + (motion.end.x() - motion.start.x()) * e;
    double y = motion.start.y() + (motion.end.y() - motion.start.y()) * e;
    if (motion.hop)
        y += std::sin(t * M_PI) * 45;
    QPointF point(x, y);
    if (const std::optional<QRectF> visible = screenFor(point))
        point = CompanionGeometry::clamped(point, panelFrame().size(), *visible);
    if (t < 1) {
        stepPanelOrigin(point);
        // The step's wake-up carries the beat that falls due meanwhile.
        if (m_heartbeatOn && CompanionRoutine::uptime() - m_lastBeat >= beatMs / 1000.0)
            tick();
        return;
    }
    // Qt learns the place at the end, so its geometry is exact when saved.
    if (m_steppedTo) {
        m_steppedTo.reset();
        const QRectF desktop = CompanionGeometry::toDesktop(QRectF(point, QSizeF(m_panel->size())), primaryHeight());
        const QPoint end(qRound(desktop.x()), qRound(desktop.y()));
        if (m_desktop)
            m_desktop->settlePanel(m_panel, end);
        else
            m_panel->move(end);
    } else {
        setPanelOrigin(point);
    }
    resetPose();
    savePosition();
}

void TavrelCompanion::settleStep()
{
    // A walk cut short: Qt's geometry takes the last step at once, so what
    // reads it next (a drag, the balloon, the saved place) finds the pet.
    const std::optional<QPoint> last = m_steppedTo;
    m_steppedTo.reset();
    if (!last || !m_panel)
        return;
    if (m_desktop)
        m_desktop->settlePanel(m_panel, *last);
    else
        m_panel->move(*last);
}

void TavrelCompanion::endMotion()
{
    m_motion.reset();
    settleStep();
    stopTimer(m_movementTimer);
    paceHeartbeat();
}

void TavrelCompanion::setPose(const CompanionPose &pose)
{
    stopTimer(m_poseResetTimer);
    m_pose = pose;
    m_frameIndex = 0;
    stopTimer(m_frameTimer);
    paint();
    scheduleFrame();
}

void TavrelCompanion::finishPose(double seconds)
{
    if (!m_poseResetTimer) {
        m_poseResetTimer = new QTimer(this);
        m_poseResetTimer->setSingleShot(true);
        connect(m_poseResetTimer, &QTimer::timeout, this, &TavrelCompanion::resetPose);
    }
    m_poseResetTimer->start(qRound(seconds * 1000));
}

void TavrelCompanion::resetPose()
{
    endMotion();
    setPose(m_bubble ? CompanionPose::talk() : CompanionPose::idle(CompanionFacing::frontRight));
}

void TavrelCompanion::paint()
{
    if (!m_atlas || !m_petView)
        return;
    const CompanionClip clip = CompanionClip::forPose(m_pose);
    const int index = clip.indices.at(m_frameIndex % clip.indices.size());
    const std::optional<CompanionSpriteAtlas::Frame> frame = m_atlas->frame(clip.atlas, index);
    if (!frame)
        return;
    m_petView->show(*frame, !reduceMotion());
    updateMousePassthrough();
}

void TavrelCompanion::scheduleFrame()
{
    if (!m_monitor || !activity().permitsAnimation())
        return;
    const CompanionClip clip = CompanionClip::forPose(m_pose);
    double delay = 0;
    for (int frame = 0; frame < alikeFrames(clip, m_frameIndex); ++frame)
        delay += clip.delays.at((m_frameIndex + frame) % clip.delays.size());
    if (!m_frameTimer) {
        m_frameTimer = new QTimer(this);
        m_frameTimer->setSingleShot(true);
        m_frameTimer->setTimerType(Qt::CoarseTimer);
        connect(m_frameTimer, &QTimer::timeout, this, [this] {
            const CompanionClip current = CompanionClip::forPose(m_pose);
            m_frameIndex = (m_frameIndex + alikeFrames(current, m_frameIndex)) % int(current.indices.size());
            paint();
            scheduleFrame();
        });
    }
    m_frameTimer->start(qRound(delay * 1000));
}

int TavrelCompanion::alikeFrames(const CompanionClip &clip, int index)
{
    // Frames in a row that show the same picture are waited through at
    // once: a wake-up that would draw nothing new is not taken.
    const int count = int(clip.indices.size());
    int alike = 1;
    while (alike < count && clip.indices.at((index + alike) % count) == clip.indices.at(index % count))
        ++alike;
    return alike;
}
