#include "Tavrel/companion/widgets/SessionDesktopPresence.h"

#include "Tavrel/companion/widgets/UnavailableDesktopPresence.h"
#include "Tavrel/companion/widgets/X11DesktopPresence.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Localization.h"

std::unique_ptr<DesktopPresence> makeSessionDesktopPresence()
{
    // The panels stay above other applications' windows and let clicks
    // through by X11's means; a native Wayland client has neither.
    if (DesktopSession::current().display() == DesktopSession::Display::wayland)
        return std::make_unique<UnavailableDesktopPresence>([] {
            return L("Le compagnon ne peut pas s’afficher : il a besoin d’un affichage X11 (XWayland), et Tavrel "
                     "fonctionne ici en Wayland natif.");
        });
    return std::make_unique<X11DesktopPresence>();
}
