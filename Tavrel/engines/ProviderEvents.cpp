/*
 * Holds the process-wide event receiver behind a mutex. Until setCurrent() installs another,
 * current() creates and returns the base class, whose handlers do nothing.
 */
#include "Tavrel/engines/ProviderEvents.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex currentMutex;
std::shared_ptr<ProviderEvents> &currentSlot()
{
    static std::shared_ptr<ProviderEvents> slot;
    return slot;
}
} // namespace

ProviderEvents::~ProviderEvents() = default;

ProviderEvents &ProviderEvents::current()
{
    QMutexLocker lock(&currentMutex);
    auto &slot = currentSlot();
    if (!slot)
        slot = std::make_shared<ProviderEvents>();
    // The lock ends here while the slot keeps ownership, so the reference lasts only as long as
    // the instance stays installed or is owned elsewhere.
    return *slot;
}

void ProviderEvents::setCurrent(std::shared_ptr<ProviderEvents> events)
{
    QMutexLocker lock(&currentMutex);
    currentSlot() = std::move(events);
}

void ProviderEvents::record(AIEngine, const QString &, const QByteArray &, const std::optional<Response> &,
                            std::optional<double>)
{}

void ProviderEvents::forgetMetrics(AIEngine) {}

void ProviderEvents::forgetUsageReport(AIEngine) {}

void ProviderEvents::clearModelList(AIEngine) {}
