#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

// The application's own windows keep their pixels on the server where it
// offers that: a pet walking over one then uncovers nothing the window must
// hear of, wake for and send again at each step (a desktop without a
// compositor exposes what it uncovers). Translucent windows are left alone:
// the server would blend them itself.
class X11BackingStore {
public:
    explicit X11BackingStore(const X11Display &x);

    // Asks for every window of ours there is (a hidden one for its next show).
    void keepAll() const;
    // A window was mapped: one of ours is asked for.
    void mapped(quint32 window) const;
    // The companion goes: the server need not hold our windows' pixels.
    void releaseAll() const;

private:
    void askAll(quint32 value) const;

    const X11Display &m_x;
    bool m_offered = false;
};
