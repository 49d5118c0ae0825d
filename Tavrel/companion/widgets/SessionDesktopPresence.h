#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <memory>

// The desktop layer of this session: X11's where Qt runs on xcb; elsewhere
// one that refuses every panel, saying why.
std::unique_ptr<DesktopPresence> makeSessionDesktopPresence();
