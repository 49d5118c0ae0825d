/*
 * Keeps the one notification service of the process, created on first use unless setShared() has
 * installed another.
 */
#include "Tavrel/platform/DesktopNotifications.h"

#include "Tavrel/platform/FreedesktopNotifications.h"

#include <QCoreApplication>
#include <QPointer>

namespace {
QPointer<DesktopNotifications> &sharedSlot()
{
    static QPointer<DesktopNotifications> slot;
    return slot;
}
} // namespace

DesktopNotifications::~DesktopNotifications() = default;

DesktopNotifications &DesktopNotifications::shared()
{
    auto &slot = sharedSlot();
    // The QPointer turns null when its object is destroyed, so the next call builds a new service,
    // owned by the application object.
    if (!slot)
        slot = new FreedesktopNotifications(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return *slot;
}

void DesktopNotifications::setShared(DesktopNotifications *notifications)
{
    sharedSlot() = notifications;
}
