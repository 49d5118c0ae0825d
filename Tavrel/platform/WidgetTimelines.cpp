/*
 * Holds the process-wide, replaceable object that asks widgets to reload, and implements its
 * default form as a session-bus broadcast.
 */
#include "Tavrel/platform/WidgetTimelines.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace {

std::shared_ptr<WidgetTimelines> &currentTimelines()
{
    static std::shared_ptr<WidgetTimelines> timelines = std::make_shared<DBusWidgetTimelines>();
    return timelines;
}

} // namespace

WidgetTimelines::~WidgetTimelines() = default;

WidgetTimelines &WidgetTimelines::current()
{
    return *currentTimelines();
}

// Null puts the default back. The replaced object lives on only while someone else shares it, so a
// reference taken earlier from `current()` must not be kept across this call.
void WidgetTimelines::setCurrent(std::shared_ptr<WidgetTimelines> timelines)
{
    currentTimelines() = timelines ? std::move(timelines) : std::make_shared<DBusWidgetTimelines>();
}

void DBusWidgetTimelines::reloadAll()
{
    // A signal is sent without waiting for anyone; no bus, no widgets.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    bus.send(QDBusMessage::createSignal(QLatin1String(path), QLatin1String(interface), QLatin1String(signal)));
}
