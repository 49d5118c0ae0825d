#pragma once

#include "Tavrel/usage/ZefraWidgetRoute.h"

class QWidget;

// Hands a widget link to Tavrel: straight to the running application over
// its local socket, as a second `tavrel` launch does, else to the desktop's
// link handler (which starts Tavrel through its desktop entry). Desktops
// whose xdg-open cannot run the entry would otherwise leave a click without
// effect; when neither way takes the link (xdg-open fails), a tip beside
// `from` says so.
namespace WidgetLinks {

void open(ZefraWidgetRoute route, QWidget *from = nullptr);

// The running application's socket (as SingleInstance listens on it).
QString applicationSocket();

} // namespace WidgetLinks
