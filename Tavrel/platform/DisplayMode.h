#pragma once

#include <QString>

// How Tavrel meets the display, chosen by Tavrel itself before the
// application object is made, not by whichever Qt platform plugins happen to
// be installed: an X11 client whenever an X server is named (XWayland inside
// a Wayland session), because the desktop companion, the global key grab and
// raising a window by the time of the user's click all need X11; Qt's own
// choice where no X server is named. A platform the user asked for
// (QT_QPA_PLATFORM) is kept.
namespace DisplayMode {

struct Environment {
    QString platform;       // QT_QPA_PLATFORM
    QString display;        // DISPLAY
    QString waylandDisplay; // WAYLAND_DISPLAY
};

// The value for QT_QPA_PLATFORM; empty: leave it to Qt.
QString platformFor(const Environment &environment);

// Sets QT_QPA_PLATFORM from this process's environment for the application
// object to read; restore() (or the end of the object) puts back what was
// there, so that the programs Tavrel starts choose for themselves.
class Choice {
public:
    Choice();
    ~Choice() { restore(); }
    Choice(const Choice &) = delete;
    Choice &operator=(const Choice &) = delete;
    void restore();

private:
    bool m_changed = false;
};

} // namespace DisplayMode
