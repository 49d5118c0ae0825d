/*
 * Forwards provider events to the shared stores: replies and metric resets go to ProviderMetrics,
 * report resets to ExternalUsageStore. The overrides keep no state of their own, so what an event
 * changes is decided in those stores.
 */
#include "Tavrel/providers/MetricsProviderEvents.h"

#include "Tavrel/providers/ExternalUsageStore.h"
#include "Tavrel/providers/ProviderMetrics.h"

void MetricsProviderEvents::record(AIEngine provider, const QString &model, const QByteArray &data,
                                   const std::optional<Response> &response, std::optional<double> started)
{
    ProviderMetrics::shared().record(provider, model, data, response, started);
}

void MetricsProviderEvents::forgetMetrics(AIEngine provider)
{
    ProviderMetrics::shared().forget(provider);
}

void MetricsProviderEvents::forgetUsageReport(AIEngine provider)
{
    ExternalUsageStore::shared().forget(provider);
}
