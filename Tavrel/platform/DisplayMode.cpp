/*
 * Picks a Qt platform from the environment and exports it through QT_QPA_PLATFORM until restore()
 * takes it out again. A Choice has to exist before the application object, which reads the
 * variable when it is made.
 */
#include "Tavrel/platform/DisplayMode.h"

#include <QtGlobal>

namespace DisplayMode {

QString platformFor(const Environment &environment)
{
    if (!environment.platform.isEmpty())
        return environment.platform;
    // Wayland stays the way out when the named X server does not answer.
    if (!environment.display.isEmpty())
        return QStringLiteral("xcb;wayland");
    return {};
}

Choice::Choice()
{
    Environment environment;
    environment.platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    environment.display = qEnvironmentVariable("DISPLAY");
    environment.waylandDisplay = qEnvironmentVariable("WAYLAND_DISPLAY");
    const QString platform = platformFor(environment);
    // Equality means the user set the variable: nothing is written, and m_changed stays false so
    // that restore() leaves that value alone.
    if (platform.isEmpty() || platform == environment.platform)
        return;
    qputenv("QT_QPA_PLATFORM", platform.toUtf8());
    m_changed = true;
}

void Choice::restore()
{
    if (m_changed)
        qunsetenv("QT_QPA_PLATFORM");
    m_changed = false;
}

} // namespace DisplayMode
