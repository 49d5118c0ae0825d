/*
 * Answers for two session permissions, mostly by forwarding to the shared SessionPermissions after
 * a choice made on m_case. Nothing is cached here, so each query reflects what that object reports
 * at the call.
 */
#include "Tavrel/shell/SessionPermission.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/SessionPermissions.h"

const std::array<SessionPermission, 2> &SessionPermission::allCases()
{
    static const std::array<SessionPermission, 2> cases{accessibility, screen};
    return cases;
}

QString SessionPermission::title() const
{
    switch (m_case) {
    case accessibility:
        return L("Accessibilité");
    case screen:
        return L("Capture d’écran");
    }
    // Reached only if m_case holds a value outside the two cases; the null string keeps the
    // function's result defined.
    return {};
}

QString SessionPermission::symbol() const
{
    switch (m_case) {
    case accessibility:
        return QStringLiteral("preferences-desktop-accessibility");
    case screen:
        return QStringLiteral("video-display");
    }
    return {};
}

bool SessionPermission::allowed() const
{
    const SessionPermissions &session = SessionPermissions::shared();
    switch (m_case) {
    case accessibility:
        return session.accessibilityEnabled();
    case screen:
        return session.screenCaptureAvailable();
    }
    return false;
}

void SessionPermission::request() const
{
    if (m_case == accessibility)
        SessionPermissions::shared().requestAccessibility();
    else
        SessionPermissions::shared().requestScreenCapture();
}

bool SessionPermission::requestable() const
{
    // Accessibility gives true without asking the session; only screen capture depends on what the
    // session can offer.
    return m_case == accessibility || SessionPermissions::shared().canRequestScreenCapture();
}

bool SessionPermission::hasSettings() const
{
    return m_case == accessibility && SessionPermissions::shared().canOpenAccessibilitySettings();
}

bool SessionPermission::openSettings() const
{
    // For screen capture this returns false without calling the session, matching hasSettings().
    return m_case == accessibility && SessionPermissions::shared().openAccessibilitySettings();
}
