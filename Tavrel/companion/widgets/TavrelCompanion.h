#pragma once

#include "Tavrel/host/CompanionService.h"
#include "Tavrel/companion/CompanionActivity.h"
#include "Tavrel/companion/CompanionDialogueServing.h"
#include "Tavrel/companion/CompanionDecisionGate.h"
#include "Tavrel/companion/CompanionMessage.h"
#include "Tavrel/companion/CompanionPose.h"
#include "Tavrel/companion/CompanionRoutine.h"
#include "Tavrel/companion/CompanionTailEdge.h"
#include "Tavrel/companion/widgets/CompanionBubblePanel.h"
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPetView.h"
#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QCoroTask>
#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPointF>
#include <QString>
#include <QUuid>

#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>

class AssistantStore;
struct CompanionClip;
class CompanionBehaviorDeciding;
class CompanionSpriteAtlas;
struct CompanionSuggestion;
class DesktopPresence;
class QMenu;
class QTimer;
class QWidget;
class Preferences;
class SessionEvents;
class StatusItem;
class StoreTask;
class TavrelPrivacy;

// The desktop companion's controller: its published state and preferences,
// its lifecycle (attach, show, hide, suspension, stop, reset) and every
// operation of the companion's windows, timers and tasks. Main thread only.
// With `monitor` off it keeps and changes its state but makes no window,
// timer or observer and reads no system state (tests).
class TavrelCompanion : public QObject, public CompanionService {
    Q_OBJECT
public:
    // Seconds of the wall clock; the routine alone counts uptime.
    static double now();
    static constexpr double distantPast = -std::numeric_limits<double>::infinity();
    static constexpr double distantFuture = std::numeric_limits<double>::infinity();

    struct Options {
        Preferences *preferences = nullptr; // the standard preferences when null
        QString memoryPath;                 // CompanionMemoryFile::location() when empty
        bool monitor = true;
        // The session's sleep, lock and user-switch events; logind when null
        // (made at the first attach while monitoring).
        SessionEvents *sessionEvents = nullptr;
        TavrelPrivacy *privacy = nullptr; // TavrelPrivacy::shared() when null
        // The window system; the session's own when null (made at the first show).
        DesktopPresence *desktop = nullptr;
        // The sprite folder; the bundled artwork when empty.
        QString spriteFolder;
        // Makes the tray item (nothing where there is no tray); the desktop's
        // tray when empty.
        std::function<std::unique_ptr<StatusItem>()> statusItems;
        // What proposes activities and greetings; the local model when null.
        std::shared_ptr<CompanionBehaviorDeciding> behavior;
        // Seconds a suggestion may take before it is given up.
        double suggestionTimeout = 15;
        // What answers the dialogue; a CompanionDialogueService when null.
        CompanionDialogueServing *dialogue = nullptr;
    };

    explicit TavrelCompanion(Options options, QObject *parent = nullptr);
    TavrelCompanion();
    ~TavrelCompanion() override;

    // The application's one controller, made on first use.
    static TavrelCompanion &shared();

    // Lifecycle
    void attach(AssistantStore *store) override;
    void stop() override;
    QCoro::Task<void> prepareForReset() override;

    void show();
    void hide();
    void setEnabled(bool enabled);
    void setPaused(bool paused);
    void setDiscreet(bool discreet);
    void setAutomatic(bool automatic);
    void setLaunchAtOpen(bool launchAtOpen);

    // Suspension sources; the companion stays away while any holds.
    enum class Suspension { sleep, userSwitch, screenLock };
    void suspend(Suspension source, bool suspended);

    // Published state
    bool enabled() const { return m_enabled; }
    bool visible() const { return m_visible; }
    bool paused() const { return m_paused; }
    bool discreet() const { return m_discreet; }
    bool launchAtOpen() const { return m_launchAtOpen; }
    bool automaticInteractions() const { return m_automaticInteractions; }
    bool memoryEnabled() const { return m_memoryEnabled; }
    const QList<CompanionMessage> &messages() const { return m_messages; }
    const QString &notes() const { return m_notes; }
    const QString &draft() const { return m_draft; }
    const QString &dialogueEngine() const { return m_dialogueEngine; }
    bool busy() const { return m_busy; }
    bool bubbleShowing() const { return m_bubbleShowing; }
    CompanionTailEdge tailEdge() const { return m_tailEdge; }
    double tailAnchor() const { return m_tailAnchor; }
    const std::optional<QString> &status() const { return m_status; }
    const std::optional<QString> &error() const { return m_error; }
    const QString &notice() const { return m_notice; }
    double size() const { return m_size; }
    bool dialogueExpanded() const { return m_dialogueExpanded; }

    void setNotes(const QString &notes);
    void setDraft(const QString &draft);
    void setError(std::optional<QString> error);
    void setStatus(std::optional<QString> status);

    // State the subsystem reads
    bool monitor() const { return m_monitor; }
    AssistantStore *store() const;
    bool attached() const { return m_attached; }
    bool systemSuspended() const { return m_sleeping || m_sessionInactive || m_screenLocked; }
    bool privacyLocked() const { return m_privacyLocked; }
    bool spaceSuspended() const { return m_spaceSuspended; }
    bool fullscreen() const { return m_fullscreen; }
    bool heartbeatRunning() const;
    // Milliseconds between the beat timer's own wake-ups; 0 while it does
    // not wake by itself (stopped, or carried by a walk's steps).
    int heartbeatInterval() const;
    // Uptime of the last beat.
    double lastBeat() const { return m_lastBeat; }
    static constexpr int beatMs = 125;
    // A notice of the desktop calls for a presence check at most this often.
    static constexpr int presenceNoticeMs = 250;
    // distantFuture while no notice calls for one.
    double nextPresenceCheck() const { return m_nextPresenceCheck; }
    // Wall-clock time the next automatic request may be made; nothing while
    // what holds it is not time (each such hold paces the beat as it ends).
    std::optional<double> automaticDue() const;
    double lastInteraction() const { return m_lastInteraction; }
    const CompanionDecisionGate &gate() const { return m_gate; }
    CompanionDecisionGate &gate() { return m_gate; }
    const CompanionRoutine &routine() const { return m_routine; }
    CompanionRoutine &routine() { return m_routine; }
    QString memoryPath() const { return m_memoryPath; }
    // A memory file that could not be read nor moved aside: nothing writes
    // or erases its path until a load succeeds.
    bool memoryBlocked() const { return m_memoryBlocked; }

    // Heartbeat, motion and routine
    struct Motion {
        QPointF start;
        QPointF end;
        double began = 0;
        double duration = 1;
        bool hop = false;
    };
    CompanionActivity activity() const;
    bool reduceMotion() const;
    bool lowPower() const;
    void startHeartbeat();
    void tick();
    void advanceRoutine(double now, std::optional<double> variation = std::nullopt);
    void perform(CompanionIntent intent, std::optional<double> variation = std::nullopt);
    void move(QPointF target, const CompanionPose &pose, bool hop);
    void advanceMotion();
    // The one timer of the pet's pictures woke: steps, frames, fades, the beat mid-walk.
    void animate();
    static constexpr int stepMs = 33; // a walk's steps at most
    void setPose(const CompanionPose &pose);
    void finishPose(double seconds);
    void resetPose();
    // `fadeBegunMs`: the change was due that long ago (its fade runs from then).
    void paint(int fadeBegunMs = 0);
    const CompanionPose &pose() const { return m_pose; }
    int frameIndex() const { return m_frameIndex; }
    // How many frames from `index` on show the same picture (one wait).
    static int alikeFrames(const CompanionClip &clip, int index);
    const std::optional<Motion> &motion() const { return m_motion; }
    bool frameTimerRunning() const;
    bool poseTimerRunning() const;

    // Presence and placement (positions in the y-up screen space)
    void checkPresence();
    void reposition(bool save = true);
    // Applies at once; stored after a short pause, off the interface thread.
    void setSize(double size);
    // Stores the size now (the slider is released).
    void saveSizeNow();
    void moveToScreen(int screenIndex);
    void recenter();
    void installMouseMonitors();
    void removeMouseMonitors();
    void updateMousePassthrough();
    void beginDrag();
    void drag(QPointF origin);
    void endDrag();
    void positionBubble();
    bool dragging() const { return m_dragging; }
    // The height of the primary screen: where the y-up space is flipped.
    double desktopHeight() const { return primaryHeight(); }
    // The pet panel's frame, y-up; empty without a panel.
    QRectF panelFrame() const;
    // The visible frame of the screen nearest to a panel at `origin`.
    std::optional<QRectF> screenFor(QPointF origin) const;
    // Why the desktop cannot hold the companion's panels; empty when it can
    // (and while the controller does not monitor the desktop).
    QString unavailableReason();
    CompanionPetPanel *petPanel() const { return m_panel; }
    CompanionPetView *petView() const { return m_petView; }
    CompanionSpriteAtlas *atlas() const { return m_atlas.get(); }
    DesktopPresence *desktop() const { return m_desktop; }

    // Menu-bar item and menu
    void makeStatusItem();
    void refreshMenu();
    // A new companion menu; the caller owns it.
    QMenu *makeMenu();
    void toggleVisibility();
    void talkFromMenu();
    void togglePause();
    // The settings window on the companion's section; nothing without a store.
    void openSettings();
    void disableFromMenu();
    StatusItem *statusItem() const { return m_statusItem.get(); }
    // The displays `moveToScreen` counts, by manufacturer and model, else
    // connector name.
    QStringList screenNames();
    // Whether the local model answers (its cached state; never waits).
    bool localModelAvailable() const;

    // Suggestions and notices
    void requestAutomatic(double now);
    void cancelAutomatic();
    // Hands the activity to the routine; shows a new greeting at most every
    // 900 seconds.
    void apply(const CompanionSuggestion &suggestion, double now);
    void showNotice(const QString &text);
    bool suggestionRunning() const { return bool(m_automaticTask); }
    QWidget *noticePanel() const { return m_noticePanel; }
    double lastNotice() const { return m_lastNotice; }
    const QString &lastNoticeText() const { return m_lastNoticeText; }
    double nextLocalModelCheck() const { return m_nextLocalModelCheck; }

    // Memory
    void persistMemory();
    void scheduleMemorySave();
    void setMemoryEnabled(bool on);
    void eraseMemory();

    // Dialogue
    static constexpr int questionLimit = 4000;
    static constexpr int historyLimit = 12;
    static constexpr int notesLimit = 2000;
    static constexpr int replyLimit = 12000;
    static constexpr int keptMessages = 24;
    static constexpr int closingDelayMs = 130;
    CompanionDialogueServing &dialogue() const { return *m_dialogue; }
    QList<AIEngine> dialogueProviders() const;
    void openDialogue();
    void closeDialogue(bool restoreFocus = true, bool animated = true);
    void expandDialogue();
    void chooseDialogueEngine(const QString &engine);
    void sendDialogue();
    void stopReply();
    // The companion's system instructions before the product rules.
    QString companionInstructions() const;
    CompanionBubblePanel *bubble() const { return m_bubble; }
    // The window that had the focus when the balloon was made.
    DesktopPresence::ActiveWindow previousApplication() const { return m_previousApplication; }

Q_SIGNALS:
    // Any published property changed.
    void changed();
    // The memory file was written or removed (tests and diagnostics).
    void memorySaved();
    // A reply ended with text (the balloon announces it).
    void replyReady();
    // A streamed partial replaced the text of a reply that already had some.
    // It comes without `changed`: a reply can stream hundreds of partials and
    // only the view of that one message has anything to redraw.
    void replyTextChanged(const QUuid &id);

private:
    void readPreferences();
    void flushSizeSave();
    void loadMemoryAtStart();
    bool loadMemory();
    // A debounced write still waiting is done now.
    void flushMemoryWrite();
    void privacyChanged(bool locked);
    void stopVisibleWork();
    void stopHeartbeat();
    void paceHeartbeat();
    // The desktop said presence may have changed: a check, soon.
    void presenceNoticed();
    void wireSessionEvents();
    void unwireSessionEvents();
    void setSpaceChanged();
    // Presence: makes the pet panel, view and atlas; throws BridgeError.
    void makePanel();
    // Ends motion and timers and orders the notice and pet panels out.
    void orderOutVisibleParts();
    void closePanels();
    void removeStatusItem();
    DesktopPresence &ensureDesktop();
    std::shared_ptr<CompanionBehaviorDeciding> behavior() const;
    double primaryHeight() const;
    QList<QRectF> visibleFrames() const;
    void setPanelOrigin(QPointF origin);
    // One step of a walk: only a changed whole position goes out.
    void stepPanelOrigin(QPointF origin);
    void settleStep();
    void savePosition();
    void writePreferences(const QJsonObject &changes);
    void finishPreferencesWrites();
    void endMotion();
    // The clip's next frame, `from` the frame shown; none while the pet may not animate.
    void planFrame(double from);
    void scheduleAnimation();
    // How long after it falls due a resting frame's change is made: until
    // its fade's first blend, the old picture shows anyway.
    double restingFrameLag() const;
    void stopAnimation();
    bool walking() const;
    // Where a walk puts the pet at an uptime (y-up), kept on `visible`.
    QPointF walkPoint(double at, const std::optional<QRectF> &visible, QSizeF size) const;
    // The next step of the walk's grid that moves the pet, looked for up to `before`; else the walk's end.
    double nextStepThatMoves(double before) const;
    void stopTimer(QTimer *timer);
    void updateDialogue(const QUuid &id, const QString &text);
    void giveFocusBack(DesktopPresence::ActiveWindow window);
    // The reply task; it holds the controller weakly and the service strongly.
    static QCoro::Task<void> reply(QPointer<TavrelCompanion> self, std::shared_ptr<CompanionDialogueServing> service,
                                   QUuid generation, CompanionDialogueRequest request, QUuid userID, QUuid replyID,
                                   std::shared_ptr<StoreTask> automatic, Cancellation::Token token);

    Preferences &m_preferences;
    QString m_memoryPath;
    bool m_monitor = true;
    QString m_spriteFolder;
    DesktopPresence *m_desktop = nullptr;
    std::unique_ptr<DesktopPresence> m_ownedDesktop;
    std::function<std::unique_ptr<StatusItem>()> m_statusItems;
    std::shared_ptr<CompanionBehaviorDeciding> m_behavior;
    double m_suggestionTimeout = 15;
    QTimer *m_noticeTimer = nullptr;
    std::unique_ptr<StatusItem> m_statusItem;
    SessionEvents *m_sessionEvents = nullptr;
    std::unique_ptr<SessionEvents> m_ownedSessionEvents;
    TavrelPrivacy *m_privacy = nullptr;

    bool m_enabled = false;
    bool m_visible = false;
    bool m_paused = false;
    bool m_discreet = false;
    bool m_launchAtOpen = true;
    bool m_automaticInteractions = true;
    bool m_memoryEnabled = false;
    QList<CompanionMessage> m_messages;
    QString m_notes;
    QString m_draft;
    QString m_dialogueEngine = QStringLiteral("apple");
    bool m_busy = false;
    bool m_bubbleShowing = false;
    CompanionTailEdge m_tailEdge = CompanionTailEdge::bottom;
    double m_tailAnchor = 0.5;
    std::optional<QString> m_status;
    std::optional<QString> m_error;
    QString m_notice;
    double m_size = 148;
    bool m_dialogueExpanded = false;

    CompanionPose m_pose = CompanionPose::idle(CompanionFacing::frontRight);
    int m_frameIndex = 0;
    std::optional<Motion> m_motion;
    std::optional<QPoint> m_steppedTo;
    bool m_wasAnimationLimited = false;
    bool m_dragging = false;
    bool m_monitorsInstalled = false;
    QTimer *m_sizeSave = nullptr;
    QTimer *m_heartbeat = nullptr;
    bool m_heartbeatOn = false;
    double m_lastBeat = 0; // uptime of the last beat
    // The one timer of the pet's pictures (see scheduleAnimation()).
    QTimer *m_frameTimer = nullptr;
    double m_animationDue = 0;
    std::optional<double> m_nextFrameAt;
    double m_lastStep = 0; // uptime of a walk's last step
    double m_beatDue = 0;  // uptime the beat falls due
    bool m_animating = false;
    QTimer *m_poseResetTimer = nullptr;
    QPointer<CompanionPetPanel> m_panel;
    QPointer<CompanionPetView> m_petView;
    QPointer<CompanionBubblePanel> m_bubble;
    DesktopPresence::ActiveWindow m_previousApplication;
    CompanionDialogueServing *m_dialogue = nullptr;
    std::shared_ptr<CompanionDialogueServing> m_ownedDialogue;
    // Balloons fading out after closing, removed when their delay ends.
    std::list<std::unique_ptr<CompanionBubblePanel>> m_closingBubbles;
    QPointer<QWidget> m_noticePanel;
    QRegion m_appliedRegion;
    QPointer<QWidget> m_appliedTo;
    std::unique_ptr<CompanionSpriteAtlas> m_atlas;
    QList<QMetaObject::Connection> m_desktopObservers;
    CompanionDecisionGate m_gate;
    CompanionRoutine m_routine;
    std::shared_ptr<StoreTask> m_automaticTask;
    std::shared_ptr<StoreTask> m_dialogueTask;
    std::shared_ptr<StoreTask> m_memoryWrite;
    QUuid m_dialogueGeneration = QUuid::createUuid();
    QUuid m_automaticGeneration = QUuid::createUuid();
    QPointer<AssistantStore> m_store;
    bool m_attached = false;
    QList<QMetaObject::Connection> m_observers;
    bool m_sleeping = false;
    bool m_sessionInactive = false;
    bool m_screenLocked = false;
    bool m_privacyLocked = false;
    bool m_fullscreen = false;
    bool m_spaceSuspended = false;
    bool m_memoryBlocked = false;
    double m_nextPresenceCheck = distantPast;
    double m_lastPresenceCheck = distantPast;
    // The routine could not act at the last pace: its next action comes
    // no sooner than a while after it can again.
    bool m_routineHeld = false;
    double m_lastInteraction = 0;
    double m_lastNotice = distantPast;
    QString m_lastNoticeText;
    double m_nextLocalModelCheck = distantPast;
};
