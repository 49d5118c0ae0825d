#pragma once

#include "Tavrel/platform/WindowActivation.h"

// Activation as an X11 client (also under XWayland). An X11 client cannot
// present a Wayland token itself: it gives the token to the window manager
// as the window's startup id (_NET_STARTUP_ID), which mutter and KWin look up
// among the launches they know (a Wayland token among them) to activate the
// window with that launch's time. A startup id that carries the time of the
// user's action (…_TIME<n>) is also sent as the time of an activation
// request (_NET_ACTIVE_WINDOW), which every window manager reads; with any
// other token Qt's own request follows. The launch's feedback (the busy
// cursor) is ended either way.
class X11WindowActivation : public WindowActivation {
public:
    void activate(QWindow *window, const QString &token) override;

    // The X server's time now, read on a connection of its own to `display`
    // (DISPLAY when empty); nothing when no X server answers within
    // `timeoutMs`. For a launch that was handed no token: a program started
    // now would be given the focus for its first window by that time too.
    static std::optional<quint32> serverTime(const QByteArray &display = {}, int timeoutMs = 1000);
};
