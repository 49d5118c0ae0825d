#pragma once

#include <QString>

// The link that opens the quick-access panel in the running Tavrel:
// "tavrel://quick-access" (the scheme "zefra" accepted too). Where the
// desktop keeps every key for itself (GNOME on Wayland), the user binds a
// desktop shortcut to a command that launches Tavrel with it; the second
// launch hands it over like any link. It is no widget route: the widgets'
// routes never read it.
namespace QuickAccessLink {

QString link();
// Scheme and host as written, nothing else but an optional "/".
bool matches(const QString &link);
// `program` with the link, quoted as a shell (and GNOME's shortcuts) read it.
QString command(const QString &program);

} // namespace QuickAccessLink
