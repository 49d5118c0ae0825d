#pragma once

#include "Tavrel/platform/InterfacePermission.h"

#include <QPoint>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

// Synthetic mouse, wheel and key events, and bringing an application to
// the front. Events go to whatever has the focus, so every sending call
// first checks that a window of the target process has it (and, for a
// click, that the point lies on one of its windows) and sends nothing
// otherwise. Main thread only.
class SyntheticInput {
public:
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

    virtual InterfacePermission permission() = 0;
    // Raises and focuses the front window of the process; false when it has
    // no window or the request could not be made. The window manager may
    // still refuse: check focusedProcess() after a short wait.
    virtual bool activate(qint32 pid) = 0;
    // The process whose window has the keyboard focus.
    virtual std::optional<qint32> focusedProcess() = 0;
    // `point` is in screen pixels of the display server.
    virtual Outcome click(qint32 pid, QPoint point, Button button) = 0;
    // Positive lines scroll up, negative down; zero sends nothing.
    virtual Outcome scroll(qint32 pid, int lines) = 0;
    virtual Outcome key(qint32 pid, Key key) = 0;
};
