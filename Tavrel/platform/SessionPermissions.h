#pragma once

#include <QString>

// What this desktop session lets the application do to other applications:
// read and operate their interface through AT-SPI, capture the screen and
// send synthetic input. On X11 capture and synthetic input are open to every
// client; on Wayland they go through the desktop's portals, whose dialogs
// the user answers.
class SessionPermissions {
public:
    enum class DisplayServer { none, x11, wayland };

    virtual ~SessionPermissions() = default;

    virtual DisplayServer displayServer() const = 0;
    // Whether the AT-SPI accessibility bus is switched on for the session.
    virtual bool accessibilityEnabled() const = 0;
    virtual bool screenCaptureAvailable() const = 0;
    // Whether the desktop can be asked for screen capture (its portal's
    // dialog), and asking it without waiting; false when it could not be
    // asked. The answer comes through PermissionAnswers.
    virtual bool canRequestScreenCapture() const = 0;
    virtual bool requestScreenCapture() = 0;
    virtual bool syntheticInputAvailable() const = 0;
    // Asks the session to switch AT-SPI on; false when it could not be asked.
    virtual bool requestAccessibility() = 0;
    // Opens the desktop's accessibility settings; false when none is known.
    virtual bool openAccessibilitySettings() = 0;
    virtual bool canOpenAccessibilitySettings() const = 0;

    // The session's permissions; tests install a double (nullptr restores the
    // real one). Not owned.
    static SessionPermissions &shared();
    static void setShared(SessionPermissions *permissions);
};
