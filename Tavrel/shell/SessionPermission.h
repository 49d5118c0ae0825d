#pragma once

#include <QString>

#include <array>

// The two session permissions the actions on the computer need: operating
// other applications (AT-SPI accessibility) and capturing the screen. The
// name stays the one the settings pages know.
class SessionPermission {
public:
    enum Case { accessibility, screen };

    constexpr SessionPermission(Case value) : m_case(value) {}
    constexpr operator Case() const { return m_case; }

    static const std::array<SessionPermission, 2> &allCases();

    QString title() const;
    // A freedesktop icon name.
    QString symbol() const;
    // Read anew on every call.
    bool allowed() const;
    // Accessibility can be switched on; screen capture is asked from the
    // desktop's portal on Wayland, and only reported on X11.
    void request() const;
    // Whether request() can give it.
    bool requestable() const;
    // Whether the desktop has a settings page to open for it.
    bool hasSettings() const;
    bool openSettings() const;

private:
    Case m_case;
};
