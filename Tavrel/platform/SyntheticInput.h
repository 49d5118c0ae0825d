#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/InterfacePermission.h"

#include <QDeadlineTimer>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringView>

#include <QCoroTask>

#include <memory>
#include <optional>

// Synthetic mouse, wheel and key events, and bringing an application to
// the front. Events go to whatever has the focus, so every sending call
// first checks that a window of the target process has it (and, for a
// click, that the point lies on one of its windows) and sends nothing
// otherwise. Main thread only; the sending calls suspend rather than block
// (on Wayland they go through the desktop portal over D-Bus).
class SyntheticInput {
public:
    // What bounds one sending call. A desktop's consent dialog shown on the
    // way has a longer deadline of its own; the cancellation ends both.
    struct Call {
        QDeadlineTimer deadline;
        Cancellation::Token cancellation;
    };

    // A pixel of the main display's full-resolution picture, with the
    // display's extent in the same pixels: on X11 the display server's own
    // pixels; on Wayland the pixels of a frame of the monitor's screen-cast
    // stream (the monitor's own pixels, also on a scaled monitor).
    struct ScreenPoint {
        QPoint pixel;
        QRect display;
    };

    enum class Button { left, right };

    // The keys an engine may press: no modifiers, nothing else.
    enum class Key { Return, Escape, Tab, Space, Backspace, Up, Down, Left, Right };

    enum class Outcome {
        sent,
        notFocused,  // the target does not have the focus (or the point is not on its window)
        unavailable, // no way to send events in this session
        failed,      // the event could not be made (no such key on the keyboard map)
    };

    virtual ~SyntheticInput();

    // The process-wide service: XTest unless a test installed another.
    static SyntheticInput &shared();
    static void setShared(std::shared_ptr<SyntheticInput> input);

    // The exact, case-sensitive key names ("Return", "Escape", "Tab",
    // "Space", "Backspace", "Up", "Down", "Left", "Right").
    static std::optional<Key> keyNamed(QStringView name);
    static QString keyName(Key key);

    // Whether events can be sent in this session at all, without waiting:
    // what the settings rows show and what the actions check first.
    virtual InterfacePermission permission() = 0;
    // Whether the desktop asks its own consent (a dialog of its own) at
    // each session, after Tavrel's approval of the first input action.
    virtual bool asksDesktopConsent() const;
    // Raises and focuses the front window of the process; false when it has
    // no window or the request could not be made. The window manager may
    // still refuse: the sending calls check the focus again.
    virtual bool activate(qint32 pid) = 0;
    // The sending calls throw BridgeError when the desktop refused its
    // consent (with its reason) and CancellationError when `call` is
    // cancelled meanwhile.
    virtual QCoro::Task<Outcome> click(qint32 pid, ScreenPoint point, Button button, Call call) = 0;
    // Positive lines scroll up, negative down; zero sends nothing.
    virtual QCoro::Task<Outcome> scroll(qint32 pid, int lines, Call call) = 0;
    virtual QCoro::Task<Outcome> key(qint32 pid, Key key, Call call) = 0;
};
