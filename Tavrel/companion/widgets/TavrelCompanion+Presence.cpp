/*
 * Puts the pet and its balloon on the desktop and decides when they may be there. ensureDesktop
 * connects the desktop layer's signals, several of which make the next presence check due at once;
 * checkPresence then shows or hides the panel according to the controller's flags. Positions are
 * kept and saved in CompanionGeometry's coordinates: panelFrame converts what it reads from the
 * window, setPanelOrigin and stepPanelOrigin convert what they send to it, all with primaryHeight.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"

#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"
#include "Tavrel/companion/widgets/CompanionBubblePanel.h"
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/companion/widgets/SessionDesktopPresence.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/WindowLocale.h"

#include <QDir>
#include <QFile>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>

// Uses the layer already set, or else creates and owns the session's. A filled m_desktopObservers
// means the signals are connected, so later calls do not connect them twice.
DesktopPresence &TavrelCompanion::ensureDesktop()
{
    if (!m_desktop) {
        m_ownedDesktop = makeSessionDesktopPresence();
        m_desktop = m_ownedDesktop.get();
    }
    if (m_desktopObservers.isEmpty()) {
        m_desktopObservers.append(
            connect(m_desktop, &DesktopPresence::workspaceChanged, this, [this] { setSpaceChanged(); }));
        m_desktopObservers.append(connect(m_desktop, &DesktopPresence::activeWindowChanged, this,
                                          [this] {
                                              // A date in the distant past marks the check as
                                              // overdue; paceHeartbeat then takes it into account.
                                              m_nextPresenceCheck = distantPast;
                                              paceHeartbeat();
                                          }));
        m_desktopObservers.append(connect(m_desktop, &DesktopPresence::screensChanged, this, [this] {
            reposition();
            m_nextPresenceCheck = distantPast;
            paceHeartbeat();
        }));
        m_desktopObservers.append(
            connect(m_desktop, &DesktopPresence::presenceChanged, this, &TavrelCompanion::presenceNoticed));
        m_desktopObservers.append(connect(m_desktop, &DesktopPresence::motionSettingsChanged, this, [this] {
            resetPose();
            m_nextPresenceCheck = distantPast;
            paceHeartbeat();
        }));
    }
    return *m_desktop;
}

QString TavrelCompanion::unavailableReason()
{
    return m_monitor ? ensureDesktop().unavailableReason() : QString();
}

// The lower edge of the first screen listed, the reference for both conversions: y 0 and height
// 1080 give 1080. It is 0 without a desktop layer or screens.
double TavrelCompanion::primaryHeight() const
{
    if (!m_desktop)
        return 0;
    const QList<DesktopPresence::Screen> screens = m_desktop->screens();
    return screens.isEmpty() ? 0 : screens.first().frame.y() + screens.first().frame.height();
}

QList<QRectF> TavrelCompanion::visibleFrames() const
{
    QList<QRectF> frames;
    if (!m_desktop)
        return frames;
    const double height = primaryHeight();
    for (const DesktopPresence::Screen &screen : m_desktop->screens())
        frames.append(CompanionGeometry::fromDesktop(QRectF(screen.visibleFrame), height));
    return frames;
}

std::optional<QRectF> TavrelCompanion::screenFor(QPointF origin) const
{
    const QList<QRectF> frames = visibleFrames();
    // The pet is measured as a square of m_size, so this also works before a panel exists. With no
    // screen there is no answer, and callers leave the pet where it is.
    const std::optional<qsizetype> index = CompanionGeometry::nearestScreen(origin, QSizeF(m_size, m_size), frames);
    if (!index)
        return std::nullopt;
    return frames.at(*index);
}

QRectF TavrelCompanion::panelFrame() const
{
    if (!m_panel)
        return {};
    if (m_steppedTo) {
        // Mid-walk Qt's geometry is where the walk began; the window is at
        // the last step.
        const QRect stepped(*m_steppedTo + (m_panel->geometry().topLeft() - m_panel->pos()), m_panel->size());
        return CompanionGeometry::fromDesktop(QRectF(stepped), primaryHeight());
    }
    return CompanionGeometry::fromDesktop(QRectF(m_panel->geometry()), primaryHeight());
}

// For settled positions. During a walk panelFrame answers from m_steppedTo instead, which is why
// reposition, moveToScreen and recenter call endMotion first.
void TavrelCompanion::setPanelOrigin(QPointF origin)
{
    if (!m_panel)
        return;
    const QRectF desktop = CompanionGeometry::toDesktop(QRectF(origin, QSizeF(m_panel->size())), primaryHeight());
    m_panel->move(qRound(desktop.x()), qRound(desktop.y()));
}

void TavrelCompanion::stepPanelOrigin(QPointF origin)
{
    if (!m_panel)
        return;
    const QRectF desktop = CompanionGeometry::toDesktop(QRectF(origin, QSizeF(m_panel->size())), primaryHeight());
    const QPoint point(qRound(desktop.x()), qRound(desktop.y()));
    // Qt's geometry may still be a step behind: compare with the last step.
    if (m_steppedTo == point)
        return;
    m_steppedTo = point;
    if (m_desktop)
        m_desktop->stepPanel(m_panel, point);
    else
        m_panel->move(point);
}

// Throws BridgeError before any window is created if the desktop refuses panels or the drawings
// are missing or unreadable. m_panel then stays null, and a later call can try again.
void TavrelCompanion::makePanel()
{
    if (m_panel)
        return;
    DesktopPresence &desktop = ensureDesktop();
    if (const QString reason = desktop.unavailableReason(); !reason.isEmpty())
        throw BridgeError(reason);
    const QString folder = m_spriteFolder.isEmpty() ? CompanionSpriteAtlas::resourceFolder() : m_spriteFolder;
    if (!QFile::exists(QDir(folder).filePath(QStringLiteral("manifest.json"))))
        throw BridgeError(L("Les dessins du compagnon ne sont pas disponibles."));
    try {
        m_atlas = std::make_unique<CompanionSpriteAtlas>(folder);
    } catch (const std::exception &) {
        throw BridgeError(L("Les dessins du compagnon ne sont pas disponibles."));
    }
    auto *panel = new CompanionPetPanel;
    panel->setWindowTitle(L("Compagnon Tavrel"));
    // The title is a sentence of the interface language: it follows a change.
    QObject::connect(&WindowLocale::shared(), &WindowLocale::revisionChanged, panel,
                     [panel] { panel->setWindowTitle(L("Compagnon Tavrel")); });
    desktop.preparePanel(panel, false);
    panel->resize(qRound(m_size), qRound(m_size));
    auto *view = new CompanionPetView(panel);
    view->setGeometry(0, 0, qRound(m_size), qRound(m_size));
    view->setCompanion(this);
    // Its fades step on the controller's timer, with the walk and the clip.
    view->setOwnFadeClock(!m_monitor);
    connect(view, &CompanionPetView::fadeStarted, this, &TavrelCompanion::scheduleAnimation);
    m_panel = panel;
    m_petView = view;
    QPointF origin;
    // A saved position wins. Otherwise the pet starts near the right edge of the first screen:
    // with x 0, width 1920 and size 128, x is 1920 - 128 - 40 = 1752. Without any screen, a 1000
    // by 700 area is assumed.
    if (m_preferences.contains(QStringLiteral("companionX"))) {
        origin = QPointF(m_preferences.number(QStringLiteral("companionX")).value_or(0),
                         m_preferences.number(QStringLiteral("companionY")).value_or(0));
    } else {
        const QList<QRectF> frames = visibleFrames();
        const QRectF home = frames.isEmpty() ? QRectF(0, 0, 1000, 700) : frames.first();
        origin = QPointF(home.x() + home.width() - m_size - 40, home.y() + 12);
    }
    setPanelOrigin(origin);
    // The screen a saved position belonged to may be gone; this brings the pet back inside one
    // that exists.
    reposition();
    paint();
}

void TavrelCompanion::closePanels()
{
    if (m_bubble)
        delete m_bubble.data();
    if (m_noticePanel)
        delete m_noticePanel.data();
    if (m_panel)
        delete m_panel.data();
    // The view is a child of the panel and was deleted with it.
    m_petView = nullptr;
}

void TavrelCompanion::setSize(double size)
{
    m_size = CompanionGeometry::validSize(size);
    // Qt follows its window again before resizing it.
    settleStep();
    if (m_panel)
        m_panel->resize(qRound(m_size), qRound(m_size));
    if (m_petView)
        m_petView->setGeometry(0, 0, qRound(m_size), qRound(m_size));
    // Not saved here, because saveSizeNow writes the size and the position together.
    reposition(false);
    paint();
    // A drag of the size slider sends a step for every point: the pet
    // follows each at once, the file takes the last after a pause.
    if (!m_monitor) {
        saveSizeNow();
    } else {
        if (!m_sizeSave) {
            m_sizeSave = new QTimer(this);
            m_sizeSave->setSingleShot(true);
            m_sizeSave->setInterval(400);
            connect(m_sizeSave, &QTimer::timeout, this, &TavrelCompanion::saveSizeNow);
        }
        // Starting a running timer begins its 400 ms again, so the write waits for the slider to
        // rest.
        m_sizeSave->start();
    }
    Q_EMIT changed();
}

void TavrelCompanion::saveSizeNow()
{
    // Stopped so that a save made early is not followed by a second one from the timer.
    if (m_sizeSave)
        m_sizeSave->stop();
    QJsonObject changes{{QStringLiteral("companionSize"), m_size}};
    if (m_panel) {
        const QPointF origin = panelFrame().topLeft();
        changes.insert(QStringLiteral("companionX"), origin.x());
        changes.insert(QStringLiteral("companionY"), origin.y());
    }
    writePreferences(changes);
}

void TavrelCompanion::writePreferences(const QJsonObject &changes)
{
    if (!m_monitor) {
        m_preferences.update(changes);
        return;
    }
    // The write is locked and synced: it stays off the interface thread,
    // while this process reads the new values at once.
    m_preferences.updateInBackground(changes);
}

void TavrelCompanion::finishPreferencesWrites()
{
    m_preferences.finishWrites();
}

void TavrelCompanion::flushSizeSave()
{
    // An inactive timer means the last size has already been handed over for writing.
    if (m_sizeSave && m_sizeSave->isActive())
        saveSizeNow();
}

void TavrelCompanion::reposition(bool save)
{
    if (!m_panel)
        return;
    // Read before endMotion, so a walk that is cut short keeps the place it had reached.
    const QRectF frame = panelFrame();
    const std::optional<QRectF> visible = screenFor(frame.topLeft());
    if (!visible)
        return;
    endMotion();
    setPanelOrigin(CompanionGeometry::clamped(frame.topLeft(), frame.size(), *visible));
    positionBubble();
    if (save)
        savePosition();
}

void TavrelCompanion::savePosition()
{
    if (!m_panel)
        return;
    const QPointF origin = panelFrame().topLeft();
    writePreferences({{QStringLiteral("companionX"), origin.x()}, {QStringLiteral("companionY"), origin.y()}});
}

void TavrelCompanion::moveToScreen(int screenIndex)
{
    if (!m_panel)
        show();
    const QList<QRectF> frames = visibleFrames();
    // show() may have failed to make a panel, and the index may come from an older list of
    // screens; both are tested before use.
    if (!m_panel || screenIndex < 0 || screenIndex >= frames.size())
        return;
    const QRectF visible = frames.at(screenIndex);
    endMotion();
    // A deliberate move lifts the suspension, which would otherwise make checkPresence hide the
    // pet.
    m_spaceSuspended = false;
    setPanelOrigin(QPointF(visible.x() + visible.width() - m_size - 24, visible.y() + 10));
    reposition();
    // The existing panel of a hidden companion is moved but stays hidden.
    if (m_visible)
        show();
}

// Unlike moveToScreen, this also brings back a hidden companion, and always uses the first screen.
void TavrelCompanion::recenter()
{
    if (!m_visible || !m_panel)
        show();
    const QList<QRectF> frames = visibleFrames();
    if (!m_panel || frames.isEmpty())
        return;
    const QRectF main = frames.first();
    endMotion();
    m_spaceSuspended = false;
    setPanelOrigin(QPointF(main.x() + main.width() - m_size - 30, main.y() + 12));
    show();
    savePosition();
}

// Brings the windows in line with the flags. Any single obstacle, such as a locked session, a
// covered screen or a suspended workspace, is enough to take the pet down; when all are gone it is
// shown again in a fresh pose.
void TavrelCompanion::checkPresence()
{
    // Asked again when the desktop says its answers may have changed.
    m_lastPresenceCheck = now();
    m_nextPresenceCheck = distantFuture;
    if (!m_monitor || !m_desktop)
        return;
    m_fullscreen = m_desktop->frontApplicationCoversScreen();
    // The suspension ends when the panel is on the current workspace again and no application
    // covers the screen.
    if (m_spaceSuspended && m_panel && m_desktop->onCurrentWorkspace(m_panel) && !m_fullscreen)
        m_spaceSuspended = false;
    const bool mayAppear =
        m_enabled && m_visible && !systemSuspended() && !m_privacyLocked && !m_fullscreen && !m_spaceSuspended;
    if (!mayAppear) {
        // Nothing needs stopping when neither the pet nor the balloon is up, so repeated checks
        // while hidden stay cheap.
        if ((m_panel && m_panel->isVisible()) || m_bubble)
            stopVisibleWork();
        paceHeartbeat();
        return;
    }
    if (!m_panel || !m_panel->isVisible()) {
        if (m_panel) {
            m_panel->show();
            m_panel->raise();
        }
        resetPose();
    }
    const bool limited = reduceMotion() || lowPower();
    if (limited) {
        // The suggestion is cancelled and the routine deferred on entering the limited state, not
        // at every check within it; the motion and timers below are stopped each time.
        if (!m_wasAnimationLimited) {
            cancelAutomatic();
            m_routine.deferActions(CompanionRoutine::uptime());
        }
        m_motion.reset();
        stopAnimation();
        stopTimer(m_poseResetTimer);
        paint();
    } else if (m_wasAnimationLimited) {
        m_routine.deferActions(CompanionRoutine::uptime());
        resetPose();
    }
    m_wasAnimationLimited = limited;
    paceHeartbeat();
}

void TavrelCompanion::installMouseMonitors()
{
    // The input shape follows each painted frame: nothing watches the pointer.
    if (!m_monitor)
        return;
    m_monitorsInstalled = true;
}

void TavrelCompanion::removeMouseMonitors()
{
    m_monitorsInstalled = false;
}

void TavrelCompanion::updateMousePassthrough()
{
    // The region is left alone during a drag; endDrag applies it afterwards.
    if (!m_panel || !m_petView || !m_desktop || m_dragging)
        return;
    // Re-applied on every tick and paint; the window system hears only changes.
    const QRegion region = m_petView->opaqueRegion();
    // The panel is compared as well as the region: a new panel may have the same shape and still
    // not have received it.
    if (region == m_appliedRegion && m_appliedTo == m_panel)
        return;
    m_appliedRegion = region;
    m_appliedTo = m_panel;
    m_desktop->setInputRegion(m_panel, region);
}

void TavrelCompanion::beginDrag()
{
    // Set first, so no repaint during the drag changes the input region.
    m_dragging = true;
    m_lastInteraction = now();
    cancelAutomatic();
    closeDialogue(true, true);
    endMotion();
    setPose(CompanionPose::idle(CompanionFacing::frontRight));
}

// The screen is chosen from the requested origin and not from the current one, which lets the pet
// cross to another screen. Nothing is saved until endDrag.
void TavrelCompanion::drag(QPointF origin)
{
    if (!m_panel)
        return;
    const std::optional<QRectF> visible = screenFor(origin);
    if (!visible)
        return;
    setPanelOrigin(CompanionGeometry::clamped(origin, panelFrame().size(), *visible));
}

void TavrelCompanion::endDrag()
{
    // Must be cleared before updateMousePassthrough, which returns at once while it is set.
    m_dragging = false;
    savePosition();
    updateMousePassthrough();
    resetPose();
}

void TavrelCompanion::positionBubble()
{
    if (!m_bubble || !m_panel)
        return;
    const QRectF pet = panelFrame();
    const std::optional<QRectF> visible = screenFor(pet.topLeft());
    if (!visible)
        return;
    // Leaves at least 16 points of the screen free in each direction: on a screen 300 wide the
    // small balloon is 284 wide instead of 290.
    const QSizeF wanted(std::min(m_dialogueExpanded ? 390.0 : 290.0, visible->width() - 16),
                        std::min(m_dialogueExpanded ? 440.0 : 174.0, visible->height() - 16));
    const QRectF rect = CompanionGeometry::bubble(pet, wanted, *visible);
    m_bubble->setGeometry(CompanionGeometry::toDesktop(rect, primaryHeight()).toRect());
    double anchor;
    // Allows an overlap of 12 points. A balloon whose right side is at 300 still counts as left of
    // a pet starting at 290, since 300 <= 302, and gets its tail on the right.
    if (rect.x() + rect.width() <= pet.x() + 12) {
        m_tailEdge = CompanionTailEdge::right;
        // The tail's place as a fraction of the side without 12 points at each end. With the pet's
        // centre at 400 and a balloon at 300, 174 high, it is 88 / 150, about 0.59. The minimum of
        // 1 prevents a division by zero.
        anchor = (pet.center().y() - rect.y() - 12) / std::max(1.0, rect.height() - 24);
    } else if (rect.x() >= pet.x() + pet.width() - 12) {
        m_tailEdge = CompanionTailEdge::left;
        anchor = (pet.center().y() - rect.y() - 12) / std::max(1.0, rect.height() - 24);
    } else {
        m_tailEdge = CompanionTailEdge::bottom;
        anchor = (pet.center().x() - rect.x() - 12) / std::max(1.0, rect.width() - 24);
    }
    // Keeps the tail away from the corners when the pet's centre lies near or beyond the end of
    // that side.
    m_tailAnchor = std::clamp(anchor, 0.12, 0.88);
    Q_EMIT changed();
}

// The notice is deleted, but the pet's panel is only hidden, so checkPresence can show it again
// without loading the drawings anew. The balloon is not handled here.
void TavrelCompanion::orderOutVisibleParts()
{
    endMotion();
    stopAnimation();
    stopTimer(m_poseResetTimer);
    if (m_noticePanel) {
        m_noticePanel->hide();
        delete m_noticePanel.data();
    }
    if (m_panel)
        m_panel->hide();
}
