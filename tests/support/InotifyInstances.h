#pragma once

#include <QString>

// inotify instances are counted per user for the whole machine (128 by
// default), and every Tavrel, systemd and D-Bus daemon of that user takes
// some: processes left running elsewhere can use them all up, and then a
// manager or an application of the test fails in ways that do not say why.
namespace InotifyInstances {

// True when this process cannot make one more instance right now.
bool usedUp();

// "128 of 128 inotify instances of this user are taken, most by: tavrel
// (pids 12, 34) ×120, dbus-daemon ×8", for a failure's message.
QString holders();

} // namespace InotifyInstances
