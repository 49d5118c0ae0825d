#pragma once

#include "Tavrel/platform/SyntheticInput.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QSizeF>

#include <chrono>
#include <memory>
#include <optional>

class DesktopSession;

// Synthetic input in a Wayland session, through the desktop portal's
// remote-desktop interface (org.freedesktop.portal.RemoteDesktop): the
// compositor sends the events as if from a keyboard and mouse of its own, to
// whatever window has the focus.
//
// The portal asks the user at every session (Debian 12's cannot keep one
// across sessions), so the session is started at the first event to send,
// which comes after Tavrel's own approval, and kept for the application's
// life; when the desktop ends it (its Closed signal), the next event starts
// a new one. Its screen-cast source, the main monitor, is what absolute
// pointer positions are measured on.
//
// A Wayland client cannot raise another's window, and the portal cannot say
// which window has the focus: before each event the target's accessible
// window must be the active one.
class PortalSyntheticInput : public QObject, public SyntheticInput {
    Q_OBJECT
public:
    // How long the desktop's consent dialog may stay open.
    static constexpr std::chrono::minutes consentDeadline{3};

    explicit PortalSyntheticInput(QDBusConnection bus = QDBusConnection::sessionBus());
    // Made with the session the choice was made from (a test's own).
    PortalSyntheticInput(DesktopSession &session, QDBusConnection bus);
    ~PortalSyntheticInput() override;

    InterfacePermission permission() override;
    bool asksDesktopConsent() const override { return true; }
    // Nothing a Wayland client may do: true while the process runs, and the
    // sending calls check that its window is in front.
    bool activate(qint32 pid) override;
    QCoro::Task<Outcome> click(qint32 pid, ScreenPoint point, Button button, Call call) override;
    QCoro::Task<Outcome> scroll(qint32 pid, int lines, Call call) override;
    QCoro::Task<Outcome> key(qint32 pid, Key key, Call call) override;

    // Whether a remote-desktop session is held now.
    bool holdsSession() const { return m_session.has_value(); }
    // Ends the session held, if any (the desktop shows it as ended).
    void endSession();

    // What a desktop's portal measures absolute pointer positions in.
    enum class PositionUnit {
        // The stream's frame pixels, whatever its "size" says: GNOME's
        // (mutter 43 divides them by the monitor's scale itself), while its
        // portal refuses a position beyond the "size", which under
        // fractional scaling is the logical one (1280x720 for a 1920x1080
        // monitor at 150 %).
        framePixels,
        // The stream's "size" (KDE's, which places them in its logical
        // layout; not tried on a scaled monitor).
        streamSize,
    };
    static PositionUnit positionUnitOf(const DesktopSession &desktop);

    // How the pointer reaches a pixel of the display's picture (both in the
    // frame's pixels): an absolute position on the stream that the portal
    // accepts, then, where the pixel lies beyond it, a relative move of the
    // rest in the compositor's logical units.
    struct PointerMove {
        QPointF absolute;
        QPointF relative;
    };
    // Nothing when the pixel lies outside the display.
    static std::optional<PointerMove> pointerMove(ScreenPoint point, QSizeF streamSize, PositionUnit unit);
    // The Linux input event code of a key (linux/input-event-codes.h).
    static int evdevCode(Key key);

Q_SIGNALS:
    // A session was started or ended.
    void sessionChanged();

private Q_SLOTS:
    void sessionClosed(const QDBusMessage &message);

private:
    struct Session {
        QString handle;
        quint32 stream = 0;
        QSizeF streamSize;
        QElapsedTimer age;
        // Where the last click of this session left the pointer, and on
        // which process's window.
        std::optional<qint32> pointerOn;
    };

    // The session, checked to be usable for the target now, or why not.
    struct Ready {
        std::optional<Session> session;
        Outcome refusal = Outcome::sent;
    };
    QCoro::Task<Ready> readyFor(qint32 pid, Call call);
    // The session, started (with the desktop's dialog) when none is held;
    // throws BridgeError with the desktop's answer when it cannot be had.
    QCoro::Task<Session> session(Call call);
    QCoro::Task<Session> startSession(Call call);
    // Whether the target's window is the active one; just after a session
    // started, the compositor's new keyboard reaches the windows a moment
    // later, so a fresh session is given that moment.
    QCoro::Task<bool> inFront(qint32 pid, const Session &session, Call call);
    QCoro::Task<bool> notify(QString method, QList<QVariant> arguments, Call call);
    void forgetSession();

    DesktopSession &m_desktop;
    QDBusConnection m_bus;
    std::optional<Session> m_session;
    bool m_starting = false;
    // Outlives the object for the calls still in flight.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
