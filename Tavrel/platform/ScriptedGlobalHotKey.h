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

    Outcome grab(const QKeySequence &wanted) override
    {
        ++grabs;
        m_grabbed = next == Outcome::grabbed;
        key = m_grabbed ? wanted : QKeySequence();
        return next;
    }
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
