/*
 * Replays queued generations and counts tokens from a table or by words. Calls check their token
 * before anything else, so one already cancelled leaves no trace in the logs, whereas a count that
 * fails as scripted is logged first. Each generation takes one script off the front of the queue,
 * sends its snapshots, then holds, fails or returns.
 */
#include "Tavrel/platform/ScriptedOnDeviceModel.h"

#include "Tavrel/platform/Async.h"

#include <QRegularExpression>

#include <chrono>

ScriptedOnDeviceModel::ScriptedOnDeviceModel(qint64 contextSize, Guardrails guardrails)
    : m_contextSize(contextSize), m_guardrails(guardrails)
{}

qint64 ScriptedOnDeviceModel::count(const QString &text) const
{
    if (m_counts.contains(text))
        return m_counts.value(text);
    // Runs of white space separate once and the ends add nothing: "  a  b " counts 2 and an empty
    // text 0.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.split(space, Qt::SkipEmptyParts).size();
}

QCoro::Task<qint64> ScriptedOnDeviceModel::contextSize(Cancellation::Token token)
{
    token.throwIfCancelled();
    co_return m_contextSize;
}

QCoro::Task<qint64> ScriptedOnDeviceModel::tokenCount(QString text, Cancellation::Token token)
{
    token.throwIfCancelled();
    m_countLog.append(Count{text, false});
    if (m_countFailure)
        throw OnDeviceModelError(*m_countFailure);
    co_return count(text);
}

QCoro::Task<qint64> ScriptedOnDeviceModel::tokenCount(OnDeviceInstructions instructions, Cancellation::Token token)
{
    token.throwIfCancelled();
    m_countLog.append(Count{instructions.text, true});
    if (m_countFailure)
        throw OnDeviceModelError(*m_countFailure);
    co_return count(instructions.text);
}

QCoro::Task<OnDeviceResponse>
ScriptedOnDeviceModel::generate(OnDeviceRequest request, OnDeviceSnapshotHandler onSnapshot, Cancellation::Token token)
{
    token.throwIfCancelled();
    m_requests.append(request);
    Generation generation;
    if (m_generations.empty()) {
        generation.snapshots = {QStringLiteral("OK")};
    } else {
        generation = std::move(m_generations.front());
        m_generations.pop_front();
    }
    // One snapshot per event-loop turn, so that a test can act between them.
    for (const QString &content : std::as_const(generation.snapshots)) {
        co_await Async::delay(std::chrono::milliseconds(0), token);
        if (onSnapshot)
            onSnapshot(OnDeviceSnapshot{content, generation.usage});
    }
    if (generation.holdUntilCancelled) {
        // The loop has no exit but an exception from the delay, which is given the token. A
        // failure scripted together with the hold is therefore not raised.
        while (true)
            co_await Async::delay(std::chrono::hours(1), token);
    }
    // The ending gets a delay of its own, so a test can still act after the last snapshot.
    co_await Async::delay(std::chrono::milliseconds(0), token);
    if (generation.failure)
        throw OnDeviceModelError(*generation.failure);
    // Snapshots are cumulative, so the last one is the whole answer: "Bon" then "Bonjour" returns
    // "Bonjour".
    co_return OnDeviceResponse{generation.snapshots.isEmpty() ? QString() : generation.snapshots.last(),
                               generation.usage};
}
