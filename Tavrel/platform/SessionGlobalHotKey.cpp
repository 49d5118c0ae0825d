/*
 * Picks the kind of global key for a session and names the desktop whose bindings apply. Outside
 * Wayland the key is taken through X11, and name and command go unused. On Wayland a desktop
 * shortcut is used, with a null writer on desktops other than GNOME.
 */
#include "Tavrel/platform/SessionGlobalHotKey.h"

#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/DesktopShortcutHotKey.h"
#include "Tavrel/platform/GnomeDesktopShortcut.h"
#include "Tavrel/platform/X11GlobalHotKey.h"

namespace SessionGlobalHotKey {

std::unique_ptr<GlobalHotKey> make(const DesktopSession &session, const QString &name, const QString &command)
{
    if (!session.waylandSession())
        return std::make_unique<X11GlobalHotKey>();
    std::unique_ptr<DesktopShortcut> writer;
    if (session.desktop() == DesktopSession::Desktop::gnome)
        writer = std::make_unique<GnomeDesktopShortcut>();
    return std::make_unique<DesktopShortcutHotKey>(std::move(writer), name, command);
}

DesktopKeyBindings::Desktop desktop(const DesktopSession &session)
{
    switch (session.desktop()) {
    case DesktopSession::Desktop::gnome:
        return DesktopKeyBindings::Desktop::gnome;
    case DesktopSession::Desktop::kde:
        return DesktopKeyBindings::Desktop::kde;
    case DesktopSession::Desktop::other:
        break;
    }
    // XFCE is recognised by its name, in upper or lower case, since the switch above has no case
    // for it.
    if (session.desktopName().compare(QLatin1String("XFCE"), Qt::CaseInsensitive) == 0)
        return DesktopKeyBindings::Desktop::xfce;
    return DesktopKeyBindings::Desktop::other;
}

} // namespace SessionGlobalHotKey
