#pragma once

#include <QImage>
#include <QList>
#include <QRegion>
#include <QString>
#include <QStringList>

// Xlib's own declaration, without its macros.
typedef struct _XDisplay Display;

// A second X client of the test's own, reading what the window manager and
// the server see, on the display of DISPLAY (and XAUTHORITY) when made.
class XReader {
public:
    using XWindow = unsigned long;
    using XAtom = unsigned long;

    XReader();
    ~XReader();
    XReader(const XReader &) = delete;
    XReader &operator=(const XReader &) = delete;

    Display *display() const { return m_display; }
    XWindow root() const;
    XAtom atom(const char *name) const;
    // The name of `atom`, for messages.
    QString atomName(XAtom atom) const;

    // A property of 32-bit items of `type` (XA_ATOM, XA_WINDOW, XA_CARDINAL).
    QList<unsigned long> property(XWindow window, const char *name, XAtom type) const;
    unsigned long first(XWindow window, const char *name, XAtom type) const;
    // The window's _NET_WM_STATE names that are among `wanted`.
    QStringList states(XWindow window, const QStringList &wanted) const;

    // The manager names its check window before it sets the workspaces.
    bool managed() const;
    XWindow activeWindow() const;
    qint64 activePid() const;
    unsigned long currentDesktop() const;
    // The window of process `pid` that the manager has taken in and shows;
    // 0 while there is none.
    XWindow shownWindowOf(qint64 pid) const;
    // The server's time now, from the notice of a change to a window of
    // this reader's own.
    unsigned long serverTime() const;
    // Asks the manager to make `window` the active one, as a pager does for
    // the user, with the server's time now: the focus is given whatever the
    // manager's rules for new windows, and the server takes it, as it would
    // not with a time older than the focus's last change.
    void activate(XWindow window) const;
    bool viewable(XWindow window) const;

    // The window's input shape (or another kind: ShapeBounding of
    // X11/extensions/shape.h), in its own pixels.
    QRegion inputShape(XWindow window, int kind = 2) const;
    // Where `region` of the window differs from `expected` (ARGB32), as
    // the server has the window's pixels; empty when they are the same.
    QString differences(XWindow window, const QImage &expected, const QRegion &region) const;
    // The same on the screen, for the opaque pixels of `expected`.
    QString screenDifferences(XWindow window, const QImage &expected, const QRegion &region) const;
    void paintDesktop(unsigned long rgb) const;
    // The window's pixels as the server has them (premultiplied ARGB32, with the alpha
    // of a window of 32 bits); a null image when the server gives none.
    QImage image(XWindow window) const;

private:
    QString compare(XWindow window, QPoint at, const QImage &expected, const QRegion &region, bool opaqueOnly) const;

    Display *m_display;
};
