#pragma once

#include "Tavrel/platform/GlobalHotKey.h"

// Grabs as a test says; press() plays the user.
class ScriptedGlobalHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    using GlobalHotKey::GlobalHotKey;

    Outcome next = Outcome::grabbed;
    int grabs = 0;
    int releases = 0;
    QKeySequence key;

    // Plays a desktop that keeps keys to itself: a key arrives only through
    // a desktop shortcut, added by us when `adds`.
    bool desktopKeeps = false;
    bool adds = false;
    QKeySequence desktopShortcut;

    Outcome grab(const QKeySequence &wanted) override
    {
        ++grabs;
        if (desktopKeeps) {
            if (desktopShortcut.isEmpty()) {
                m_grabbed = false;
                key = QKeySequence();
                return Outcome::needsDesktopShortcut;
            }
            desktopShortcut = wanted;
        }
        m_grabbed = desktopKeeps || next == Outcome::grabbed;
        key = m_grabbed ? wanted : QKeySequence();
        return desktopKeeps ? Outcome::grabbed : next;
    }
    bool addsDesktopShortcut() const override { return desktopKeeps && adds; }
    void addDesktopShortcut(const QKeySequence &wanted) override
    {
        if (addsDesktopShortcut())
            desktopShortcut = wanted;
    }
    void removeDesktopShortcut() override { desktopShortcut = QKeySequence(); }
    void release() override
    {
        ++releases;
        m_grabbed = false;
    }
    bool isGrabbed() const override { return m_grabbed; }
    void press() { Q_EMIT activated(0); }

private:
    bool m_grabbed = false;
};
