#pragma once

#include "Tavrel/platform/OnDeviceModel.h"

#include <QHash>
#include <QStringList>

#include <deque>

// Test double of the on-device model, for tests that run no model server.
// Token counts come from a table (else one token per word); generations
// replay scripted snapshots one per event-loop turn, then end as scripted.
// Every count and request is recorded in order.
class ScriptedOnDeviceModel : public OnDeviceModel {
public:
    struct Generation {
        QStringList snapshots;                           // the cumulative contents, in order
        OnDeviceUsage usage;                             // the counts given with every snapshot and the response
        std::optional<OnDeviceModelError::Kind> failure; // raised after the snapshots
        bool holdUntilCancelled = false;                 // after the snapshots, wait for the cancel
    };

    struct Count {
        QString text;
        bool instructions = false;
    };

    explicit ScriptedOnDeviceModel(qint64 contextSize = 4096, Guardrails guardrails = Guardrails::standard);

    void setContextSize(qint64 tokens) { m_contextSize = tokens; }
    // Exact counts for given texts; instructions are looked up by their text.
    void setTokenCount(const QString &text, qint64 tokens) { m_counts.insert(text, tokens); }
    // Every later count fails with this kind (nothing: counts work again).
    void setCountFailure(std::optional<OnDeviceModelError::Kind> kind) { m_countFailure = kind; }
    void enqueue(Generation generation) { m_generations.push_back(std::move(generation)); }

    QList<Count> counts() const { return m_countLog; }
    QList<OnDeviceRequest> requests() const { return m_requests; }

    Guardrails guardrails() const override { return m_guardrails; }
    QCoro::Task<qint64> contextSize(Cancellation::Token token = {}) override;
    QCoro::Task<qint64> tokenCount(QString text, Cancellation::Token token = {}) override;
    QCoro::Task<qint64> tokenCount(OnDeviceInstructions instructions, Cancellation::Token token = {}) override;
    // With nothing enqueued, the answer is one snapshot "OK".
    QCoro::Task<OnDeviceResponse> generate(OnDeviceRequest request, OnDeviceSnapshotHandler onSnapshot,
                                           Cancellation::Token token = {}) override;

private:
    qint64 count(const QString &text) const;

    qint64 m_contextSize;
    Guardrails m_guardrails;
    QHash<QString, qint64> m_counts;
    std::optional<OnDeviceModelError::Kind> m_countFailure;
    std::deque<Generation> m_generations;
    QList<Count> m_countLog;
    QList<OnDeviceRequest> m_requests;
};
