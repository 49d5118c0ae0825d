#pragma once

#include "Tavrel/routing/CatalogProviderEvents.h"

// The provider events of both run modes: replies feed the provider metrics
// (and through them the usage journal); a disconnection forgets the metrics
// and the usage report, and the model catalogues their live lists.
class MetricsProviderEvents : public CatalogProviderEvents {
public:
    void record(AIEngine provider, const QString &model, const QByteArray &data,
                const std::optional<Response> &response, std::optional<double> started) override;
    void forgetMetrics(AIEngine provider) override;
    void forgetUsageReport(AIEngine provider) override;
};
