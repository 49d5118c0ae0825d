/*
 * Keeps a colour scheme and an animation setting in memory. Each setter stores its value before
 * emitting changed(), so a slot that reads back sees the new one; setting the same value again
 * still emits.
 */
#pragma once

#include "Tavrel/platform/DesktopAppearance.h"

// Test double: a desktop whose settings the test sets.
class FakeDesktopAppearance : public DesktopAppearance {
    Q_OBJECT
public:
    using DesktopAppearance::DesktopAppearance;

    DesktopColorScheme colorScheme() const override { return m_scheme; }
    std::optional<bool> animationsEnabled() const override { return m_animations; }

    void setColorScheme(DesktopColorScheme scheme)
    {
        m_scheme = scheme;
        Q_EMIT changed();
    }
    void setAnimationsEnabled(std::optional<bool> enabled)
    {
        m_animations = enabled;
        Q_EMIT changed();
    }

private:
    DesktopColorScheme m_scheme = DesktopColorScheme::noPreference;
    // Empty until the test sets it, which callers can tell apart from false.
    std::optional<bool> m_animations;
};
