/*
 * Grabs the primary screen through Qt and converts logical points to device pixels. A capture goes
 * through the permission check first, which rules out Wayland, a missing display and a Qt platform
 * other than xcb, and also requires a screen, so the grab uses the screen pointer without testing
 * it again. The bounds and the point conversion skip that check and need only a screen.
 */
#include "Tavrel/platform/QtScreenCapture.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Localization.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cmath>

namespace {

// primaryScreen() needs a QGuiApplication, so a plain QCoreApplication, or none at all, yields
// null here.
QScreen *mainScreen()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return nullptr;
    return QGuiApplication::primaryScreen();
}

} // namespace

InterfacePermission QtScreenCapture::permission()
{
    switch (DesktopSession::current().display()) {
    case DesktopSession::Display::wayland:
    case DesktopSession::Display::xwayland:
        return InterfacePermission::refused("La capture de l’écran n’est pas disponible sous Wayland : ouvrez une "
                                              "session X11 pour l’utiliser.");
    case DesktopSession::Display::none:
        return InterfacePermission::refused("Aucun affichage X11 : la capture de l’écran n’est pas disponible.");
    case DesktopSession::Display::x11:
        break;
    }
    // An X11 session is not enough: the application may run in it on another Qt platform plugin.
    if (!mainScreen() || QGuiApplication::platformName() != QLatin1String("xcb"))
        return InterfacePermission::refused(
            "La capture de l’écran n’est pas disponible : l’application ne s’affiche pas sur l’écran X11.");
    return InterfacePermission::granted();
}

std::optional<QRectF> QtScreenCapture::mainDisplayBounds()
{
    QScreen *screen = mainScreen();
    if (!screen)
        return std::nullopt;
    return QRectF(screen->geometry());
}

QPoint QtScreenCapture::nativePoint(QPointF point)
{
    QScreen *screen = mainScreen();
    if (!screen)
        return point.toPoint();
    // Qt keeps a screen's top-left corner at the same place in both spaces
    // and scales from there.
    const QPointF origin = screen->geometry().topLeft();
    const QPointF native = origin + (point - origin) * screen->devicePixelRatio();
    // Floor keeps the pixel that contains the point: at ratio 2 from origin 0, x = 99.9 becomes
    // 199.8 and gives 199, where rounding would give 200.
    return QPoint(int(std::floor(native.x())), int(std::floor(native.y())));
}

QCoro::Task<QImage> QtScreenCapture::capture(Cancellation::Token token)
{
    token.throwIfCancelled();
    if (!permission().allowed)
        throw BridgeError(permission().reason());
    const QPixmap pixmap = mainScreen()->grabWindow(0);
    if (pixmap.isNull())
        throw BridgeError(L("Capture indisponible."));
    co_return pixmap.toImage();
}
