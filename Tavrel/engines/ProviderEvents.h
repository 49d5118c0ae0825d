#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

// What a provider request leaves behind for the rest of the application:
// rate limits and token usage for the provider metrics and the usage
// journal, and the per-provider caches that a disconnection clears. Those
// stores are installed with setCurrent(); until then nothing is recorded.
class ProviderEvents {
public:
    struct Response {
        int status = 0;
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    virtual ~ProviderEvents();

    static ProviderEvents &current();
    static void setCurrent(std::shared_ptr<ProviderEvents> events);

    // Main thread. `response` is absent when the reply was not HTTP;
    // `started` is seconds since 2001.
    virtual void record(AIEngine provider, const QString &model, const QByteArray &data,
                        const std::optional<Response> &response, std::optional<double> started);
    // Rate limits, token counts and balance of the provider.
    virtual void forgetMetrics(AIEngine provider);
    // The provider's organisation usage report.
    virtual void forgetUsageReport(AIEngine provider);
    // The provider's live model list.
    virtual void clearModelList(AIEngine provider);
};
