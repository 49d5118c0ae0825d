/*
 * Holds the process-wide capture service and the defaults its implementations share. The desktop
 * session is consulted only when no instance is stored, and the choice then stays until
 * setShared() replaces it.
 */
#include "Tavrel/platform/ScreenCapture.h"

#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalScreenCapture.h"
#include "Tavrel/platform/QtScreenCapture.h"
#include "Tavrel/platform/ReplaceableShared.h"

namespace {

ReplaceableShared<ScreenCapture> sharedCapture;

} // namespace

ScreenCapture::~ScreenCapture() = default;

ScreenCapture &ScreenCapture::shared()
{
    // The reference does not own the service, so it must not be kept across a setShared() that
    // drops the last pointer to it.
    return *sharedCapture.getOr([]() -> std::shared_ptr<ScreenCapture> {
        if (DesktopSession::current().waylandSession())
            return std::make_shared<PortalScreenCapture>();
        return std::make_shared<QtScreenCapture>();
    });
}

void ScreenCapture::setShared(std::shared_ptr<ScreenCapture> capture)
{
    sharedCapture.set(std::move(capture));
}

InterfacePermission ScreenCapture::notYetAllowed()
{
    return InterfacePermission::refused(
        "Autorisez l’enregistrement de l’écran dans les réglages des actions sur l’ordinateur.");
}

QCoro::Task<void> ScreenCapture::requestPermission(Cancellation::Token)
{
    co_return;
}
