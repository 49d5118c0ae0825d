#pragma once

#include "Tavrel/engines/ProviderEvents.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/providers/ProviderUsage.h"

#include <QByteArray>
#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>

#include <optional>

// The rate limits and token counts the hosted providers send with their
// replies, per engine, in memory; every reply also leaves one usage event
// in the journal, failed statuses included. Main thread.
class ProviderMetrics : public QObject {
    Q_OBJECT
public:
    // A balance reply: currency code ("USD", "CNY") to the amount as sent.
    struct Balance {
        QMap<QString, QString> total;
        QMap<QString, QString> granted;
        QMap<QString, QString> toppedUp;
    };

    static ProviderMetrics &shared();

    const QMap<QString, ProviderUsage> &usage() const { return m_usage; }
    const std::optional<QString> &balanceError() const { return m_balanceError; }
    bool refreshing() const { return m_refreshing; }

    // The record one reply gives: rate-limit headers (looked up without
    // regard to letter case) and the token counts of the body. Reads nothing
    // but its arguments.
    static ProviderUsage parse(AIEngine provider, const QString &model, const QByteArray &data,
                               const ProviderEvents::Response &response);
    // Replaces the engine's record, keeping its balances, and journals one
    // event. A reply that was not HTTP (`response` absent) changes nothing.
    void record(AIEngine provider, const QString &model, const QByteArray &data,
                const std::optional<ProviderEvents::Response> &response, std::optional<double> started);
    void forget(AIEngine provider);

    // Throws BridgeError when the body is not JSON or holds no usable total.
    static Balance parseBalance(const QByteArray &data);
    // Asks DeepSeek for the account's balance with the stored API key and
    // keeps it in DeepSeek's record; a failure goes to balanceError(). Does
    // nothing without a key or while a refresh runs. Never throws.
    QCoro::Task<void> refreshBalance();

    // Drops every record and state; tests only.
    void resetForTesting();

Q_SIGNALS:
    void usageChanged();
    void balanceErrorChanged();
    void refreshingChanged();

private:
    using QObject::QObject;

    QMap<QString, ProviderUsage> m_usage;
    std::optional<QString> m_balanceError;
    bool m_refreshing = false;
};
