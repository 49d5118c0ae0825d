#pragma once

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

// The one answer, read once at start, to which desktop Tavrel runs in, how
// its windows reach the screen, and which desktop portal interfaces the
// session offers. Every platform layer that depends on the desktop picks its
// implementation from it, so no caller reads the session itself.
//
// The display and desktop come from the environment and Qt's platform
// plugin, at once. The portal list is asked over D-Bus in the background
// (the interface thread never waits on it): until it answered, portalsKnown()
// is false and a caller that needs it awaits portalsRead().
class DesktopSession : public QObject {
    Q_OBJECT
public:
    // How Tavrel's own windows reach the screen.
    enum class Display {
        none,     // no display server (a terminal, the scheduler without one)
        x11,      // an X11 session
        xwayland, // a Wayland session, Tavrel an X11 client of its XWayland
        wayland,  // a Wayland session, Tavrel a native Wayland client
    };
    enum class Desktop { gnome, kde, other };

    // The portal interfaces the platform layers look for.
    static inline const QString screenCastPortal = QStringLiteral("org.freedesktop.portal.ScreenCast");
    static inline const QString remoteDesktopPortal = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    static inline const QString screenshotPortal = QStringLiteral("org.freedesktop.portal.Screenshot");
    static inline const QString globalShortcutsPortal = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

    struct Environment {
        Display display = Display::none;
        Desktop desktop = Desktop::other;
        // The desktop's own name for messages ("GNOME", "KDE", "sway"…);
        // empty when the session does not say.
        QString desktopName;
        bool operator==(const Environment &) const = default;
    };

    // From the session's variables (XDG_SESSION_TYPE, WAYLAND_DISPLAY,
    // DISPLAY, XDG_CURRENT_DESKTOP) and Qt's platform plugin name ("xcb",
    // "wayland", "offscreen"…; empty before the application object exists).
    static Environment readEnvironment(const QProcessEnvironment &environment, const QString &qtPlatform);

    // Made with `environment` and, when `portals` is given, that list as
    // already known (a test's scripted session); otherwise the list is asked
    // on `bus` by askPortals().
    explicit DesktopSession(Environment environment, std::optional<QMap<QString, uint>> portals = std::nullopt,
                            QDBusConnection bus = QDBusConnection::sessionBus());
    ~DesktopSession() override;

    // The process-wide answer: read on first use (after the application
    // object exists, so that Qt's platform is known), the portal list asked
    // then. Main thread only.
    static DesktopSession &current();
    // A test's own session (nullptr: read the real one again on next use).
    static void setCurrent(std::shared_ptr<DesktopSession> session);

    const Environment &environment() const { return m_environment; }
    Display display() const { return m_environment.display; }
    Desktop desktop() const { return m_environment.desktop; }
    QString desktopName() const { return m_environment.desktopName; }
    // A Wayland session, whether Tavrel is a native client or on XWayland:
    // only Wayland's own means reach the other applications then.
    bool waylandSession() const { return display() == Display::xwayland || display() == Display::wayland; }

    // Whether the portal list has been read (it may be empty: no portal).
    bool portalsKnown() const { return m_portals.has_value(); }
    // The interface's "version" property, or nothing when the portal does
    // not offer it or the list is not known yet.
    std::optional<uint> portalVersion(const QString &interface) const;
    bool hasPortal(const QString &interface) const { return portalVersion(interface).has_value(); }

    // Asks the portal for its interfaces, unless they are known or being
    // asked; without waiting.
    void askPortals();
    // Suspends until the list is known (asking when nobody did) or the
    // deadline passes; true when known.
    QCoro::Task<bool> portalsRead(QDeadlineTimer deadline);

Q_SIGNALS:
    // The portal list became known (or its question failed: portalsKnown()
    // tells which).
    void portalsAnswered();

private:
    QCoro::Task<void> readPortals();

    Environment m_environment;
    std::optional<QMap<QString, uint>> m_portals;
    QDBusConnection m_bus;
    bool m_asking = false;
    // Outlives the object for the question still running.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
