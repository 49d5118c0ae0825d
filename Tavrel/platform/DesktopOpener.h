#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// Hands a file or a link to the desktop's handler (xdg-open) and says
// whether a program took it: where no program is set for the kind of file
// (a package on a bare window manager), xdg-open fails, which Qt's
// QDesktopServices does not report. The handler runs in a scope of the
// user's service manager where one runs, never as a descendant that ending
// Tavrel could take down. Main thread only.
namespace DesktopOpener {

// `done` runs once on the main thread, unless `context` is gone by then:
// false when the handler could not start or failed; true when it succeeded
// or is still running after a while (a program it started and waits for).
void open(const QUrl &url, QObject *context, std::function<void(bool handled)> done);

// Tests only: the program run in place of xdg-open, with the address as its
// one argument.
void setProgramForTesting(std::optional<QString> program);

} // namespace DesktopOpener
