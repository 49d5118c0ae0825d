#pragma once

// The names the package installs the application under, which the desktop
// finds it by: the launcher entry "app.zefra.local.desktop" in
// share/applications and the icon "app.zefra.local" in the hicolor theme
// (cmake/Packaging.cmake, scripts/desktop-entry.sh). Notifications name them
// so that the desktop shows the application's name and icon, groups its
// notifications and applies its per-application settings.
namespace DesktopIdentity {

// The desktop entry's name without ".desktop".
inline constexpr const char *entryName = "app.zefra.local";
inline constexpr const char *iconName = "app.zefra.local";

} // namespace DesktopIdentity
