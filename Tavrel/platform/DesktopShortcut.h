#pragma once

#include <QCoroTask>
#include <QKeySequence>
#include <QString>

// A keyboard shortcut kept by the desktop itself that runs a command: the way
// to a key from anywhere where the desktop lets no application take one
// (GNOME on Wayland). Tavrel keeps one such shortcut of its own beside the
// user's, added and removed only when the user asks. Main thread only.
class DesktopShortcut {
public:
    virtual ~DesktopShortcut() = default;

    // Whether this desktop's shortcut settings are there to write to.
    virtual bool available() const = 0;
    // The key of Tavrel's shortcut; empty when there is none.
    virtual QKeySequence key() const = 0;
    // Adds Tavrel's shortcut, or changes its key and command. Returns at
    // once: the desktop's settings store writes it in the background.
    virtual void set(const QString &name, const QString &command, const QKeySequence &key) = 0;
    // Removes Tavrel's shortcut, if there is one; the user's stay.
    virtual void remove() = 0;
    // Done once what was written reached the settings store (or it refused),
    // without blocking the calling thread: before the process ends.
    virtual QCoro::Task<void> written() { co_return; }
};
