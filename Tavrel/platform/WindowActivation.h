#pragma once

#include <QString>

#include <optional>

class QWindow;

// Brings one of our windows forward with the focus on behalf of a launch or
// a key that asked for it. Window managers refuse the focus to a program
// that merely asks for it; what shows that the user did is the activation
// token of the launch (Wayland's XDG_ACTIVATION_TOKEN, X11's
// DESKTOP_STARTUP_ID), or the time of the user's action, which an X11
// startup id carries at its end ("…_TIME<milliseconds>"). Chosen once, from
// the platform Qt runs on; main thread only.
class WindowActivation {
public:
    virtual ~WindowActivation() = default;

    // `token` is empty when the request carried none: the window manager
    // then decides alone.
    virtual void activate(QWindow *window, const QString &token) = 0;

    static WindowActivation &shared();
    // Tests: nullptr puts back the platform's own.
    static void setShared(WindowActivation *activation);

    // The user's action time an X11 startup id ends with, if it has one.
    static std::optional<quint32> timeOf(const QString &token);
    // An X11 startup id carrying only a time: "_TIME<time>".
    static QString tokenForTime(quint32 time);
    // A token passed from one process to another: one printable word of at
    // most 256 characters, nothing else.
    static bool acceptable(const QString &token);
};
