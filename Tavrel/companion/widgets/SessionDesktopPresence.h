#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <memory>

// The desktop layer the session's answer calls for: X11's where Tavrel is an
// X11 client (of an X11 session or of XWayland; it refuses every panel,
// saying why, where Qt does not run on xcb after all); for a native Wayland
// client, one that refuses every panel, saying why.
std::unique_ptr<DesktopPresence> makeSessionDesktopPresence();
