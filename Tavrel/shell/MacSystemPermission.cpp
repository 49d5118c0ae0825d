/*
 * Maps two permission cases to a title, an icon name and a live answer from SessionPermissions; no
 * state is cached here. Requests and settings exist for accessibility alone.
 */
#include "Tavrel/shell/MacSystemPermission.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/SessionPermissions.h"

const std::array<MacSystemPermission, 2> &MacSystemPermission::allCases()
{
    // Built once and returned by reference, so callers may keep the reference.
    static const std::array<MacSystemPermission, 2> cases{accessibility, screen};
    return cases;
}

QString MacSystemPermission::title() const
{
    switch (m_case) {
    case accessibility:
        return L("Accessibilité");
    case screen:
        return L("Capture d’écran");
    }
    return {};
}

QString MacSystemPermission::symbol() const
{
    switch (m_case) {
    case accessibility:
        return QStringLiteral("preferences-desktop-accessibility");
    case screen:
        return QStringLiteral("video-display");
    }
    return {};
}

bool MacSystemPermission::allowed() const
{
    const SessionPermissions &session = SessionPermissions::shared();
    switch (m_case) {
    case accessibility:
        return session.accessibilityEnabled();
    case screen:
        return session.screenCaptureAvailable();
    }
    // Reached only by a value outside the two cases, which counts as not allowed.
    return false;
}

void MacSystemPermission::request() const
{
    // For screen, a request does nothing.
    if (m_case == accessibility)
        SessionPermissions::shared().requestAccessibility();
}

bool MacSystemPermission::hasSettings() const
{
    // For screen the test stops at the case, and the session is not asked.
    return m_case == accessibility && SessionPermissions::shared().canOpenAccessibilitySettings();
}

bool MacSystemPermission::openSettings() const
{
    return m_case == accessibility && SessionPermissions::shared().openAccessibilitySettings();
}
