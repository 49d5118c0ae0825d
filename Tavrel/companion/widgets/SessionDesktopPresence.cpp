#include "Tavrel/companion/widgets/SessionDesktopPresence.h"

#include "Tavrel/companion/widgets/X11DesktopPresence.h"

std::unique_ptr<DesktopPresence> makeSessionDesktopPresence()
{
    return std::make_unique<X11DesktopPresence>();
}
