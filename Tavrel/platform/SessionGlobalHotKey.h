#pragma once

#include "Tavrel/platform/DesktopKeyBindings.h"
#include "Tavrel/platform/GlobalHotKey.h"

#include <memory>

class DesktopSession;

// The global key as the session allows it. On an X11 session: a key grab on
// its X server. In a Wayland session the compositor hands no application a
// key pressed in another one (an XWayland grab holds only while one of
// Tavrel's windows has the focus): the desktop's own shortcut runs
// `command`, which hands the quick-access link to the running Tavrel; on
// GNOME Tavrel can write that shortcut into GNOME's custom shortcuts when the
// user asks, elsewhere the user binds the command in the desktop's keyboard
// settings.
namespace SessionGlobalHotKey {

// `name` is the shortcut's name in the desktop's settings.
std::unique_ptr<GlobalHotKey> make(const DesktopSession &session, const QString &name, const QString &command);
// The desktop whose own keys are refused.
DesktopKeyBindings::Desktop desktop(const DesktopSession &session);

} // namespace SessionGlobalHotKey
