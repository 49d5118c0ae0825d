#pragma once

// Included after Qt's headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>

// Windows come and go between our requests: while one of these lives, a
// request about a vanished window is not an error. Its end waits for the
// server's answers, so their errors fall inside it.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display *display) : m_display(display), m_previous(XSetErrorHandler(ignore)) {}
    ~X11ErrorTrap()
    {
        XSync(m_display, False);
        XSetErrorHandler(m_previous);
    }
    X11ErrorTrap(const X11ErrorTrap &) = delete;
    X11ErrorTrap &operator=(const X11ErrorTrap &) = delete;

private:
    static int ignore(Display *, XErrorEvent *) { return 0; }

    Display *m_display;
    int (*m_previous)(Display *, XErrorEvent *);
};
