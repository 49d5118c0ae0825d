#pragma once

#include "Tavrel/platform/DesktopShortcut.h"

// GNOME's custom keyboard shortcuts, which gnome-settings-daemon's media-keys
// plugin runs: the list "custom-keybindings" of
// org.gnome.settings-daemon.plugins.media-keys names the shortcuts' paths,
// and each path holds a name, a command and a binding. Tavrel's shortcut has
// a path of its own in that list. Read and written through GSettings (GIO,
// opened at first use) in the desktop's settings store (dconf), whose writes
// leave in the background; reads come from its database file, not the bus.
class GnomeDesktopShortcut : public DesktopShortcut {
public:
    bool available() const override;
    QKeySequence key() const override;
    void set(const QString &name, const QString &command, const QKeySequence &key) override;
    void remove() override;
    QCoro::Task<void> written() override;

    // The path of Tavrel's shortcut in the list.
    static QString path();
    // A key in GNOME's spelling ("<Primary><Alt>space"); empty for a key it
    // has no name for here.
    static QString accelerator(const QKeySequence &key);
    static QKeySequence fromAccelerator(const QString &accelerator);
};
