/*
 * Keeps the desktop companion's on/off state and decides when it may be on screen. The constructor
 * loads the preferences, attach() connects the store and the session, and show() builds the panel
 * and starts the heartbeat. Three session flags and the privacy lock take the pet away without
 * clearing m_visible, so the same state brings it back when they end. Setters store their
 * preference, adjust running work and emit changed(). stop() undoes attach() and must run before
 * destruction if pending notes and size are to be kept.
 */
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/widgets/StatusItem.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/companion/CompanionDialogueService.h"
#include "Tavrel/companion/CompanionGeometry.h"
#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/CompanionSpriteAtlas.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/platform/LogindSessionEvents.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include <QDateTime>
#include <QJsonValue>

// Milliseconds become fractional seconds, so 1500 ms reads as 1.5. This clock can jump when the
// system time is set; the routine is therefore given CompanionRoutine::uptime() instead, and the
// two values must not be mixed.
double TavrelCompanion::now()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

TavrelCompanion::TavrelCompanion() : TavrelCompanion(Options{}) {}

// Pointers passed in the options are kept but not owned, so they must outlive the controller. The
// gate starts on wall-clock time, the routine on uptime.
TavrelCompanion::TavrelCompanion(Options options, QObject *parent)
    : QObject(parent), m_preferences(options.preferences ? *options.preferences : Preferences::standard()),
      m_memoryPath(options.memoryPath.isEmpty() ? CompanionMemoryFile::location() : options.memoryPath),
      m_monitor(options.monitor), m_spriteFolder(options.spriteFolder), m_desktop(options.desktop),
      m_statusItems(std::move(options.statusItems)), m_behavior(std::move(options.behavior)),
      m_suggestionTimeout(options.suggestionTimeout), m_sessionEvents(options.sessionEvents),
      m_privacy(options.privacy ? options.privacy : &TavrelPrivacy::shared()), m_gate(now()),
      m_routine(CompanionRoutine::uptime()), m_lastInteraction(now())
{
    // A given service is used as it is. Otherwise one is made and m_ownedDialogue keeps it alive,
    // while m_dialogue is the pointer used in both cases.
    m_dialogue = options.dialogue;
    if (!m_dialogue) {
        m_ownedDialogue = std::make_shared<CompanionDialogueService>();
        m_dialogue = m_ownedDialogue.get();
    }
    readPreferences();
    if (m_memoryEnabled)
        loadMemoryAtStart();
}

// The connections go first: QObject would drop them only in its base destructor, after the members
// their lambdas use are gone.
TavrelCompanion::~TavrelCompanion()
{
    // Releasing performs no tear-down of its own (stop() is the tear-down),
    // but windows and connections must not outlive the controller.
    unwireSessionEvents();
    closePanels();
    removeStatusItem();
    // The write holds the preferences, which may go with the controller.
    finishPreferencesWrites();
}

TavrelCompanion &TavrelCompanion::shared()
{
    // The application's companion slot holds the one controller.
    std::unique_ptr<CompanionService> &slot = AppServices::shared().companion;
    // The cast gives null for an empty slot and also for another kind of CompanionService, which
    // the reset below then destroys and replaces. The returned reference is valid only while the
    // slot keeps this object.
    if (auto *installed = dynamic_cast<TavrelCompanion *>(slot.get()))
        return *installed;
    auto *made = new TavrelCompanion;
    slot.reset(made);
    return *made;
}

void TavrelCompanion::readPreferences()
{
    m_enabled = m_preferences.boolValue(QStringLiteral("companionEnabled"));
    m_paused = m_preferences.boolValue(QStringLiteral("companionPaused"));
    m_discreet = m_preferences.boolValue(QStringLiteral("companionDiscreet"));
    // This one and companionAutomatic count as on until a value has been stored, hence the
    // optional read.
    m_launchAtOpen = m_preferences.boolean(QStringLiteral("companionLaunchAtOpen")).value_or(true);
    m_automaticInteractions = m_preferences.boolean(QStringLiteral("companionAutomatic")).value_or(true);
    m_memoryEnabled = m_preferences.boolValue(QStringLiteral("companionMemoryEnabled"));
    // A stored size passes through validSize(), so an out-of-range number in the preferences never
    // reaches m_size directly.
    m_size = CompanionGeometry::validSize(
        m_preferences.number(QStringLiteral("companionSize")).value_or(CompanionGeometry::defaultSize));
}

AssistantStore *TavrelCompanion::store() const
{
    return m_store.data();
}

void TavrelCompanion::attach(AssistantStore *store)
{
    // Replaced on every call, even when already attached; the rest of the set-up runs once until
    // stop() clears m_attached.
    m_store = store;
    if (m_attached)
        return;
    m_attached = true;
    if (!m_monitor)
        return;
    // The current lock state is taken over before show() can run, because lockedChanged only
    // reports later changes.
    privacyChanged(m_privacy->locked());
    ensureDesktop();
    wireSessionEvents();
    if (m_enabled) {
        makeStatusItem();
        if (m_launchAtOpen)
            show();
    }
}

void TavrelCompanion::wireSessionEvents()
{
    if (!m_sessionEvents) {
        m_ownedSessionEvents = std::make_unique<LogindSessionEvents>();
        m_sessionEvents = m_ownedSessionEvents.get();
    }
    QPointer<TavrelCompanion> self(this);
    // A signal that repeats the known state is ignored, so work is not stopped or restarted twice.
    m_observers.append(connect(m_privacy, &TavrelPrivacy::lockedChanged, this, [this] {
        if (m_privacy->locked() != m_privacyLocked)
            privacyChanged(m_privacy->locked());
    }));
    m_observers.append(connect(m_sessionEvents, &SessionEvents::sleepingChanged, this,
                               [this](bool sleeping) { suspend(Suspension::sleep, sleeping); }));
    m_observers.append(connect(m_sessionEvents, &SessionEvents::activeChanged, this,
                               [this](bool active) { suspend(Suspension::userSwitch, !active); }));
    m_observers.append(connect(m_sessionEvents, &SessionEvents::lockedChanged, this,
                               [this](bool locked) { suspend(Suspension::screenLock, locked); }));
    // A session that is already locked or switched away when we attach.
    if (m_sessionEvents->locked())
        suspend(Suspension::screenLock, true);
    // The session reports being active while the flag records being inactive, hence the negation
    // here and in the connection above.
    if (!m_sessionEvents->active())
        suspend(Suspension::userSwitch, true);
}

void TavrelCompanion::unwireSessionEvents()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_observers))
        disconnect(connection);
    m_observers.clear();
    for (const QMetaObject::Connection &connection : std::as_const(m_desktopObservers))
        disconnect(connection);
    m_desktopObservers.clear();
}

// Each source has its own flag, and the pet returns only when all three are clear. If the machine
// sleeps and the screen locks, waking clears m_sleeping but m_screenLocked still holds, so the
// heartbeat stays off until the unlock.
void TavrelCompanion::suspend(Suspension source, bool suspended)
{
    bool &flag = source == Suspension::sleep        ? m_sleeping
                 : source == Suspension::userSwitch ? m_sessionInactive
                                                    : m_screenLocked;
    flag = suspended;
    if (suspended) {
        stopVisibleWork();
        stopHeartbeat();
        removeMouseMonitors();
        Q_EMIT changed();
        return;
    }
    // Every return defers the next suggestion, even while hidden.
    m_gate.suspend(now());
    if (!systemSuspended() && m_enabled && m_visible) {
        // An infinitely early time makes the presence check due at once.
        m_nextPresenceCheck = distantPast;
        startHeartbeat();
        checkPresence();
    }
    Q_EMIT changed();
}

void TavrelCompanion::privacyChanged(bool locked)
{
    m_privacyLocked = locked;
    if (locked) {
        stopVisibleWork();
        stopHeartbeat();
        removeMouseMonitors();
    } else if (m_enabled && m_visible) {
        // As after a suspension, the gate is told of the return so that a suggestion does not
        // follow immediately.
        m_gate.suspend(now());
        m_nextPresenceCheck = distantPast;
        startHeartbeat();
        checkPresence();
    }
    Q_EMIT changed();
}

// Unlike suspend(), this keeps the heartbeat and only repaces it, with a presence check already
// due. show() clears the flag.
void TavrelCompanion::setSpaceChanged()
{
    m_spaceSuspended = true;
    stopVisibleWork();
    m_nextPresenceCheck = distantPast;
    paceHeartbeat();
}

void TavrelCompanion::show()
{
    if (!m_enabled) {
        // setEnabled() sets m_enabled before calling show() again, so this recursion goes one
        // level deep.
        setEnabled(true);
        return;
    }
    m_visible = true;
    m_spaceSuspended = false;
    Q_EMIT changed();
    if (!m_monitor)
        return;
    try {
        makePanel();
    } catch (const BridgeError &failure) {
        m_error = failure.message();
        // The companion stays enabled after a failed panel, so a later show() tries again; m_error
        // keeps the reason.
        m_visible = false;
        Q_EMIT changed();
        return;
    }
    m_nextPresenceCheck = distantPast;
    checkPresence();
    startHeartbeat();
    refreshMenu();
}

void TavrelCompanion::hide()
{
    // Cleared first, so a later unlock or wake-up does not bring the pet back.
    m_visible = false;
    stopVisibleWork();
    stopHeartbeat();
    removeMouseMonitors();
    refreshMenu();
    Q_EMIT changed();
}

void TavrelCompanion::setEnabled(bool enabled)
{
    m_enabled = enabled;
    m_preferences.set(QStringLiteral("companionEnabled"), enabled);
    Q_EMIT changed();
    if (enabled) {
        makeStatusItem();
        show();
        return;
    }
    // Hiding ends the timers and running work before the panels and the atlas they draw from are
    // released.
    hide();
    closePanels();
    m_atlas.reset(); // the next show() loads the sheets again
    removeStatusItem();
}

void TavrelCompanion::setPaused(bool paused)
{
    if (paused)
        stopReply();
    // Deferred on both pausing and resuming, so an action that fell due during the pause does not
    // fire the moment it ends.
    m_routine.deferActions(CompanionRoutine::uptime());
    m_paused = paused;
    m_preferences.set(QStringLiteral("companionPaused"), paused);
    cancelAutomatic();
    resetPose();
    refreshMenu();
    Q_EMIT changed();
}

void TavrelCompanion::setDiscreet(bool discreet)
{
    m_discreet = discreet;
    m_preferences.set(QStringLiteral("companionDiscreet"), discreet);
    cancelAutomatic();
    resetPose();
    Q_EMIT changed();
}

void TavrelCompanion::setAutomatic(bool automatic)
{
    m_automaticInteractions = automatic;
    m_preferences.set(QStringLiteral("companionAutomatic"), automatic);
    // Only switching off cancels a running suggestion and resets the pose; both directions defer
    // the routine and repace the beat.
    if (!automatic) {
        cancelAutomatic();
        resetPose();
    }
    m_routine.deferActions(CompanionRoutine::uptime());
    paceHeartbeat();
    Q_EMIT changed();
}

void TavrelCompanion::setLaunchAtOpen(bool launchAtOpen)
{
    m_launchAtOpen = launchAtOpen;
    m_preferences.set(QStringLiteral("companionLaunchAtOpen"), launchAtOpen);
    Q_EMIT changed();
}

void TavrelCompanion::setNotes(const QString &notes)
{
    // An unchanged text emits nothing, so an editor writing back what it was just given cannot
    // start a loop of changed() signals. Nothing here schedules a save.
    if (m_notes == notes)
        return;
    m_notes = notes;
    Q_EMIT changed();
}

void TavrelCompanion::setDraft(const QString &draft)
{
    if (m_draft == draft)
        return;
    m_draft = draft;
    Q_EMIT changed();
}

void TavrelCompanion::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT changed();
}

void TavrelCompanion::setStatus(std::optional<QString> status)
{
    m_status = std::move(status);
    Q_EMIT changed();
}

// Shared by hiding, suspension, the privacy lock and space changes. It leaves m_visible alone, and
// the dialogue closes without fading or handing focus back.
void TavrelCompanion::stopVisibleWork()
{
    m_routine.deferActions(CompanionRoutine::uptime());
    cancelAutomatic();
    closeDialogue(false, false);
    orderOutVisibleParts();
}

void TavrelCompanion::stop()
{
    // Quitting keeps the notes typed and the size chosen just before.
    flushMemoryWrite();
    flushSizeSave();
    hide();
    unwireSessionEvents();
    removeStatusItem();
    closePanels();
    // Lets a later attach() wire everything again.
    m_attached = false;
    // The process may end next: the place and size just written reach the file.
    finishPreferencesWrites();
}

QCoro::Task<void> TavrelCompanion::prepareForReset()
{
    // Copies keep the tasks reachable for the waits below, whatever stop() does to the members.
    // The memory write is cancelled and dropped before stop(), whose flush would otherwise still
    // write it. QCoro tasks start eagerly, so all of this up to the first wait has run when the
    // caller gets the task.
    const std::shared_ptr<StoreTask> automatic = m_automaticTask;
    const std::shared_ptr<StoreTask> dialogue = m_dialogueTask;
    const std::shared_ptr<StoreTask> memory = m_memoryWrite;
    // The data is about to be erased: a waiting write is abandoned.
    if (m_memoryWrite)
        m_memoryWrite->cancel();
    m_memoryWrite.reset();
    stop();
    co_await StoreTask::waitForEnd(automatic);
    co_await StoreTask::waitForEnd(dialogue);
    co_await StoreTask::waitForEnd(memory);
}
