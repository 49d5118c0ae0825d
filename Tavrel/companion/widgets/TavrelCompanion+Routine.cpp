#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/CompanionClip.h"
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>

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
    // Nothing is polled: the beat wakes only when something falls due at a
    // known time, a presence check a notice asked for, the routine's next
    // action or the next automatic request. Whatever else lets the pet act
    // again (the desktop, the session, the balloon, a setting, a request
    // ending) paces the beat as it changes.
    if (!m_heartbeatOn) {
        m_heartbeat->stop();
        return;
    }
    const bool away = !m_panel || !m_panel->isVisible();
    const double current = now();
    const double uptime = CompanionRoutine::uptime();
    double wait = std::max(0.0, m_nextPresenceCheck - current);
    const bool acts = !away && m_automaticInteractions && activity().permitsAutomaticDecision();
    if (!acts) {
        m_routineHeld = true;
    } else {
        // As when it was held back at each beat: a while before it acts.
        if (std::exchange(m_routineHeld, false))
            m_routine.nextAction = std::max(m_routine.nextAction, uptime + 6);
        // A pose held or a walk under way ends by calling here again.
        const bool occupied = m_motion.has_value() || poseTimerRunning() || m_dragging;
        if (!occupied)
            wait = std::min(wait, std::max(0.0, m_routine.nextAction - uptime));
    }
    if (!away)
        if (const std::optional<double> due = automaticDue())
            wait = std::min(wait, std::max(0.0, *due - current));
    m_beatDue = uptime + wait;
    if (walking()) {
        // The walk's timer takes the beat at the step it falls due.
        m_heartbeat->stop();
        scheduleAnimation();
        return;
    }
    if (!std::isfinite(wait)) {
        m_heartbeat->stop();
        return;
    }
    // A day at most: the timer's milliseconds stay in range.
    const int interval = std::max(1, int(std::ceil(std::min(wait, 86'400.0) * 1000)));
    // A coarse timer may fire early, which would come before what is due.
    m_heartbeat->setTimerType(Qt::PreciseTimer);
    m_heartbeat->setSingleShot(true);
    m_heartbeat->start(interval);
}

void TavrelCompanion::presenceNoticed()
{
    if (!m_heartbeatOn)
        return;
    m_nextPresenceCheck =
        std::min(m_nextPresenceCheck, std::max(now(), m_lastPresenceCheck + presenceNoticeMs / 1000.0));
    paceHeartbeat();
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
    m_lastStep = m_motion->began;
    setPose(pose);
    paceHeartbeat();
}

bool TavrelCompanion::walking() const
{
    return m_monitor && m_motion.has_value();
}

QPointF TavrelCompanion::walkPoint(double at, const std::optional<QRectF> &visible, QSizeF size) const
{
    const Motion &motion = *m_motion;
    const double t = std::clamp((at - motion.began) / motion.duration, 0.0, 1.0);
    const double e = t * t * (3 - 2 * t);
    double x = motion.start.x() + (motion.end.x() - motion.start.x()) * e;
    double y = motion.start.y() + (motion.end.y() - motion.start.y()) * e;
    if (motion.hop)
        y += std::sin(t * M_PI) * 45;
    QPointF point(x, y);
    if (visible)
        point = CompanionGeometry::clamped(point, size, *visible);
    return point;
}

double TavrelCompanion::nextStepThatMoves(double before) const
{
    // Steps fall on a grid from the last one; a step that would leave the
    // pet on the same whole pixel (a walk's slow start and end) is skipped.
    const double end = m_motion->began + m_motion->duration;
    if (!m_panel)
        return end;
    const double step = stepMs / 1000.0;
    const QPoint here = m_steppedTo.value_or(m_panel->pos());
    // A walk stays on one screen: the end's.
    const std::optional<QRectF> visible = screenFor(m_motion->end);
    const QSizeF size = panelFrame().size();
    const double height = primaryHeight();
    for (double at = m_lastStep + step; at < end && at < before; at += step) {
        const QRectF desktop = CompanionGeometry::toDesktop(QRectF(walkPoint(at, visible, size), size), height);
        if (QPoint(qRound(desktop.x()), qRound(desktop.y())) != here)
            return at;
    }
    return end;
}

void TavrelCompanion::advanceMotion()
{
    if (!m_panel || !m_motion || !activity().permitsAutomaticDecision()) {
        resetPose();
        return;
    }
    const double now = CompanionRoutine::uptime();
    m_lastStep = now;
    QPointF point = walkPoint(now, std::nullopt, {});
    if (const std::optional<QRectF> visible = screenFor(point))
        point = CompanionGeometry::clamped(point, panelFrame().size(), *visible);
    if (now < m_motion->began + m_motion->duration) {
        stepPanelOrigin(point);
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
    paceHeartbeat();
    scheduleAnimation();
}

void TavrelCompanion::setPose(const CompanionPose &pose)
{
    stopTimer(m_poseResetTimer);
    m_pose = pose;
    m_frameIndex = 0;
    planFrame(CompanionRoutine::uptime());
    paint();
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

void TavrelCompanion::paint(int fadeBegunMs)
{
    if (m_atlas && m_petView) {
        const CompanionClip clip = CompanionClip::forPose(m_pose);
        const int index = clip.indices.at(m_frameIndex % clip.indices.size());
        if (const std::optional<CompanionSpriteAtlas::Frame> frame = m_atlas->frame(clip.atlas, index)) {
            // Saving power, the picture changes without the steps between.
            m_petView->show(*frame, !reduceMotion() && !lowPower(), fadeBegunMs);
            updateMousePassthrough();
        }
    }
    // A fade may have started.
    scheduleAnimation();
}

void TavrelCompanion::planFrame(double from)
{
    m_nextFrameAt.reset();
    if (!m_monitor || !activity().permitsAnimation())
        return;
    const CompanionClip clip = CompanionClip::forPose(m_pose);
    double delay = 0;
    for (int frame = 0; frame < alikeFrames(clip, m_frameIndex); ++frame)
        delay += clip.delays.at((m_frameIndex + frame) % clip.delays.size());
    m_nextFrameAt = from + delay;
}

void TavrelCompanion::stopAnimation()
{
    m_nextFrameAt.reset();
    stopTimer(m_frameTimer);
}

void TavrelCompanion::scheduleAnimation()
{
    if (!m_monitor || m_animating)
        return;
    // One timer for all the pet's changes of picture: a walk's steps, the
    // clip's next frame, a cross-fade's steps and, mid-walk, the beat. It
    // wakes only when one of them falls due; off screen only a walk (which
    // the presence check ends) could.
    const double current = CompanionRoutine::uptime();
    const bool shown = m_panel && m_panel->isVisible();
    double due = std::numeric_limits<double>::infinity();
    if (shown && m_nextFrameAt)
        due = std::min(due, *m_nextFrameAt + restingFrameLag());
    const std::optional<int> fade = shown && m_petView ? m_petView->nextFadeStep() : std::nullopt;
    if (fade)
        due = std::min(due, current + *fade / 1000.0);
    if (walking()) {
        if (m_heartbeatOn)
            due = std::min(due, m_beatDue);
        due = std::min(due, nextStepThatMoves(due));
        // What falls due between two steps waits for the next: a walk wakes
        // at most once a step.
        const double step = stepMs / 1000.0;
        const double end = m_motion->began + m_motion->duration;
        if (due < end)
            due = std::min(end, m_lastStep + std::max(1.0, std::ceil((due - m_lastStep) / step - 1e-6)) * step);
    }
    if (!std::isfinite(due)) {
        stopTimer(m_frameTimer);
        return;
    }
    if (!m_frameTimer) {
        m_frameTimer = new QTimer(this);
        m_frameTimer->setSingleShot(true);
        connect(m_frameTimer, &QTimer::timeout, this, &TavrelCompanion::animate);
    }
    m_animationDue = due;
    // A resting clip's frames may come a little early or late, batched with
    // other wake-ups; steps and fades keep their pace.
    m_frameTimer->setTimerType(walking() || fade ? Qt::PreciseTimer : Qt::CoarseTimer);
    m_frameTimer->start(std::max(0, int(std::ceil((due - current) * 1000))));
}

void TavrelCompanion::animate()
{
    // A coarse timer may come early: what was due when it was set is due.
    const double at = std::max(CompanionRoutine::uptime(), m_animationDue);
    // Planned once, at the end, for all that changes here; and what the
    // steps, pictures and shapes ask of the window system goes out at once.
    m_animating = true;
    const QPointer<DesktopPresence> desktop = m_desktop;
    if (desktop)
        desktop->holdRequests(true);
    // The fade first: a frame shown below starts a fade of its own.
    if (m_petView)
        m_petView->stepFade();
    if (m_motion)
        advanceMotion();
    if (m_nextFrameAt && at >= *m_nextFrameAt) {
        const CompanionClip clip = CompanionClip::forPose(m_pose);
        m_frameIndex = (m_frameIndex + alikeFrames(clip, m_frameIndex)) % int(clip.indices.size());
        // The clip keeps its pace though a walk shows frames at its steps,
        // and a resting pet changes frame when its first blend is due.
        const double planned = *m_nextFrameAt;
        const double lag = restingFrameLag();
        planFrame(at - planned - lag < stepMs / 1000.0 ? planned : at - lag);
        if (lag > 0) {
            paint(int(std::lround((at - planned) * 1000)));
            if (m_petView && m_petView->nextFadeStep() == 0)
                m_petView->stepFade();
        } else {
            paint();
        }
    }
    if (walking() && m_heartbeatOn && at >= m_beatDue)
        tick();
    if (desktop)
        desktop->holdRequests(false);
    m_animating = false;
    scheduleAnimation();
}

double TavrelCompanion::restingFrameLag() const
{
    // A walk changes frames at its steps; a change without a fade shows at once.
    if (walking() || reduceMotion() || lowPower())
        return 0;
    return double(CompanionPetView::fadeMilliseconds) / CompanionPetView::fadeSteps / 1000.0;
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
