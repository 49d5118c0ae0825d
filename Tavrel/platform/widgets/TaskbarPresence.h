#pragma once

class QWidget;

// Whether the desktop lists a window among its tasks. A panel brought up by
// a key from anywhere is no task of its own: out of the taskbar and the
// pager. Main thread only.
namespace TaskbarPresence {

// From now on, at each of its shows. On X11 the window carries
// _NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER (a window manager
// drops them whenever the window is withdrawn); elsewhere nothing is done.
void keepOut(QWidget *window);

} // namespace TaskbarPresence
