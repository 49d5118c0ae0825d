#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/SessionPermissions.h"

#include <QProcessEnvironment>

#include <memory>
#include <optional>

// The real session: the display server from the desktop session's answer
// (or from the environment a test gives), the AT-SPI state from the
// "org.a11y.Status" properties of the accessibility bus launcher on the
// session bus, asked without ever waiting: a read returns the last answer and
// asks again in the background.
class LinuxSessionPermissions : public SessionPermissions {
public:
    LinuxSessionPermissions();
    explicit LinuxSessionPermissions(QProcessEnvironment environment);
    ~LinuxSessionPermissions() override;

    DisplayServer displayServer() const override;
    bool accessibilityEnabled() const override;
    bool screenCaptureAvailable() const override;
    bool canRequestScreenCapture() const override;
    bool requestScreenCapture() override;
    bool syntheticInputAvailable() const override;
    bool requestAccessibility() override;
    bool openAccessibilitySettings() override;
    bool canOpenAccessibilitySettings() const override;

    static DisplayServer displayServerOf(const QProcessEnvironment &environment);

private:
    struct AccessibilityState {
        bool enabled = false;
        bool asking = false;
        int pending = 0;
        bool anyOn = false;
    };
    static void refresh(const std::shared_ptr<AccessibilityState> &state);

    std::optional<QProcessEnvironment> m_environment;
    std::shared_ptr<AccessibilityState> m_accessibility;
    // The screen-capture question being asked, ended when the application
    // quits.
    struct ScreenQuestion {
        Cancellation stop;
        bool asking = true;
    };
    std::shared_ptr<ScreenQuestion> m_screenQuestion;
};
