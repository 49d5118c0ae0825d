#include "Tavrel/platform/LlamaServerState.h"

#include "Tavrel/platform/Async.h"

#include <QMutex>

#include <algorithm>

namespace {

// Instructions texts are few (the answer's, the agent's, the companion's);
// more than this means they change, and the oldest counts go.
constexpr qsizetype keptInstructions = 16;

} // namespace

struct LlamaServerState::Waiter {
    Cancellation wake;
    bool granted = false;
    explicit Waiter(const Cancellation::Token &token) : wake(token) {}
};

LlamaServerState::Turn &LlamaServerState::Turn::operator=(Turn &&other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void LlamaServerState::Turn::release()
{
    if (const std::shared_ptr<LlamaServerState> state = std::exchange(m_state, {}))
        state->handOver();
}

std::shared_ptr<LlamaServerState> LlamaServerState::of(const QUrl &baseUrl)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<LlamaServerState>> states;
    QUrl key = baseUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    const QMutexLocker locker(&mutex);
    std::shared_ptr<LlamaServerState> &state = states[key.toString()];
    if (!state)
        state = std::make_shared<LlamaServerState>();
    return state;
}

std::optional<qint64> LlamaServerState::instructionTokens(const QString &text) const
{
    const auto found = m_instructionTokens.constFind(text);
    if (found == m_instructionTokens.constEnd())
        return std::nullopt;
    return *found;
}

void LlamaServerState::rememberInstructionTokens(const QString &text, qint64 tokens)
{
    if (m_instructionTokens.size() >= keptInstructions)
        m_instructionTokens.clear();
    m_instructionTokens.insert(text, tokens);
}

void LlamaServerState::forget()
{
    contextSize.reset();
    routedModel.reset();
    m_instructionTokens.clear();
}

QCoro::Task<LlamaServerState::Turn> LlamaServerState::takeTurn(std::shared_ptr<LlamaServerState> state,
                                                               Cancellation::Token token, WaitingHandler onWaiting)
{
    token.throwIfCancelled();
    if (!state->m_generating) {
        state->m_generating = true;
        co_return Turn(state);
    }
    auto waiter = std::make_shared<Waiter>(token);
    state->m_waiters.push_back(waiter);
    if (onWaiting)
        onWaiting(true);
    while (!waiter->granted && !token.isCancelled()) {
        try {
            co_await Async::delay(std::chrono::hours(1), waiter->wake.token());
        } catch (const CancellationError &) {
            // Woken: the turn came, or the caller stopped.
        }
    }
    if (!waiter->granted) {
        std::erase(state->m_waiters, waiter);
        throw CancellationError();
    }
    Turn turn(state);
    if (onWaiting)
        onWaiting(false);
    token.throwIfCancelled();
    co_return turn;
}

void LlamaServerState::handOver()
{
    while (!m_waiters.empty()) {
        const std::shared_ptr<Waiter> next = m_waiters.front();
        m_waiters.pop_front();
        if (next->wake.isCancelled())
            continue; // stopped while waiting: it leaves on its own
        next->granted = true;
        next->wake.cancel();
        return;
    }
    m_generating = false;
}
