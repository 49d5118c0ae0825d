/*
 * Tells from the environment which display session is running; Wayland is tested first because
 * XWayland sets DISPLAY there too.
 */
#include "Tavrel/platform/InterfacePermission.h"

#include <QtGlobal>

namespace DisplaySession {

Kind current()
{
    const QByteArray sessionType = qgetenv("XDG_SESSION_TYPE").trimmed().toLower();
    if (!qgetenv("WAYLAND_DISPLAY").isEmpty() || sessionType == "wayland")
        return Kind::wayland;
    if (!qgetenv("DISPLAY").isEmpty())
        return Kind::x11;
    return Kind::none;
}

} // namespace DisplaySession
