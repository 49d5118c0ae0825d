#pragma once

#include <QList>

#include <xcb/xcb.h>

#include <optional>

// Xlib's display as Xlib and Qt declare it: this header brings none of
// Xlib's macros, which clash with Qt's names. Windows and atoms are Xlib's
// (unsigned long).
typedef struct _XDisplay Display;

// Qt's own connection to the X server, seen through Xlib and xcb (the same
// connection: requests of both go out together), and the reads every part
// of the X11 desktop layer shares.
struct X11Display {
    Display *display = nullptr;
    xcb_connection_t *connection = nullptr;
    unsigned long root = 0;
    int screen = 0;

    unsigned long atom(const char *name) const;
    // The 32-bit items of a property, empty when absent.
    QList<unsigned long> cardinals(unsigned long window, const char *property, unsigned long type) const;
    // The events this connection selects on `window`; nothing when it is gone.
    std::optional<quint32> eventMask(quint32 window) const;

    // Sends the parts' xcb requests; while held, at the end of the hold: a
    // wake-up that steps, draws and cuts the pet writes to the server once,
    // not once for each.
    void flush() const;
    void hold() const { ++held; }
    void release() const;

    mutable int held = 0;
    mutable bool unsent = false;
};
