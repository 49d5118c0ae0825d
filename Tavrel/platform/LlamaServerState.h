#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

// What the application keeps about one local model server between requests,
// shared by every handle on it (each agent step, answer and companion
// decision makes a new one): its context size and the model it serves as a
// router, until the server is seen gone; the token counts of instructions
// texts; and the turn of its one generation at a time. A llama.cpp server's
// slots share one cache sized for a single request, so two generations at
// once overflow it and both fail. Used from the thread that runs the models.
class LlamaServerState {
public:
    // Holds the server's generation turn; handing it back (destruction) lets
    // the next waiting generation go.
    class Turn {
    public:
        Turn() = default;
        explicit Turn(std::shared_ptr<LlamaServerState> state) : m_state(std::move(state)) {}
        Turn(Turn &&other) noexcept : m_state(std::move(other.m_state)) {}
        Turn &operator=(Turn &&other) noexcept;
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        ~Turn() { release(); }
        void release();

    private:
        std::shared_ptr<LlamaServerState> m_state;
    };

    // Told true when a generation has to wait for another one, false when
    // its turn comes.
    using WaitingHandler = std::function<void(bool waiting)>;

    // The state of the server at `baseUrl` (path without its final slash).
    static std::shared_ptr<LlamaServerState> of(const QUrl &baseUrl);

    std::optional<qint64> contextSize;
    // The model to name in every request: set once known, empty when the
    // server is no router.
    std::optional<QString> routedModel;

    std::optional<qint64> instructionTokens(const QString &text) const;
    void rememberInstructionTokens(const QString &text, qint64 tokens);
    // What a restart may change is read again.
    void forget();

    // Waits until no other generation runs on this server; ends with
    // CancellationError when `token` is cancelled first, without ever taking
    // the turn.
    static QCoro::Task<Turn> takeTurn(std::shared_ptr<LlamaServerState> state, Cancellation::Token token,
                                      WaitingHandler onWaiting);
    bool generating() const { return m_generating; }

private:
    struct Waiter;
    void handOver();

    QHash<QString, qint64> m_instructionTokens;
    bool m_generating = false;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};
