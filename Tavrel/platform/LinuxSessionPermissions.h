#pragma once

#include "Tavrel/platform/SessionPermissions.h"

#include <QProcessEnvironment>

// The real session: the display server from the session's environment, the
// AT-SPI state from the "org.a11y.Status" properties of the accessibility
// bus launcher on the session bus.
class LinuxSessionPermissions : public SessionPermissions {
public:
    explicit LinuxSessionPermissions(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

    DisplayServer displayServer() const override;
    bool accessibilityEnabled() const override;
    bool screenCaptureAvailable() const override;
    bool syntheticInputAvailable() const override;
    bool requestAccessibility() override;
    bool openAccessibilitySettings() override;
    bool canOpenAccessibilitySettings() const override;

    static DisplayServer displayServerOf(const QProcessEnvironment &environment);

private:
    QProcessEnvironment m_environment;
};
