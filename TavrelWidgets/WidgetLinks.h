#pragma once

#include "Tavrel/usage/ZefraWidgetRoute.h"

// Hands a widget link to the desktop, which passes "tavrel://" links to the
// running application (xdg-open, then its single instance).
namespace WidgetLinks {

void open(ZefraWidgetRoute route);

} // namespace WidgetLinks
