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
#include <utility>

// What the application keeps about one local model server between requests,
// shared by every handle on it (each agent step, answer and companion
// decision makes a new one): its context size and the model it serves as a
// router, until the server is seen gone; the token counts of instructions
// texts; and the turn of its one generation at a time. A llama.cpp server's
// slots share one cache sized for a single request, so two generations at
// once overflow it and both fail. The turn spans Tavrel's processes (the
// window and the scheduler worker): it includes an flock on a file per
// server in the runtime folder, which the kernel lets go when its process
// dies. Used from the thread that runs the models.
class LlamaServerState {
public:
    // Holds the server's generation turn; handing it back (destruction) lets
    // the next waiting generation go.
    class Turn {
    public:
        Turn() = default;
        explicit Turn(std::shared_ptr<LlamaServerState> state) : m_state(std::move(state)) {}
        Turn(Turn &&other) noexcept
            : m_state(std::move(other.m_state)), m_lockFile(std::exchange(other.m_lockFile, -1))
        {
        }
        Turn &operator=(Turn &&other) noexcept;
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        ~Turn() { release(); }
        void release();

    private:
        friend class LlamaServerState;
        std::shared_ptr<LlamaServerState> m_state;
        int m_lockFile = -1; // the other processes' share, held by flock
    };

    // Told true when a generation has to wait for another one, false when
    // its turn comes.
    using WaitingHandler = std::function<void(bool waiting)>;

    // The state of the server at `baseUrl` (path without its final slash).
    static std::shared_ptr<LlamaServerState> of(const QUrl &baseUrl);
    // The lock file that every Tavrel process generating on the server at
    // `baseUrl` holds while it generates, in the runtime folder.
    static QString lockPath(const QUrl &baseUrl);

    std::optional<qint64> contextSize;
    // The model to name in every request: set once known, empty when the
    // server is no router.
    std::optional<QString> routedModel;

    std::optional<qint64> instructionTokens(const QString &text) const;
    void rememberInstructionTokens(const QString &text, qint64 tokens);
    // Token counts of other texts (a conversation's earlier exchanges, which
    // every answer counts again), within a bound.
    std::optional<qint64> textTokens(const QString &text) const;
    void rememberTextTokens(const QString &text, qint64 tokens);
    // What a restart may change is read again.
    void forget();

    // Waits until no other generation runs on this server, in this process
    // or another one; ends with CancellationError when `token` is cancelled
    // first, without ever taking the turn.
    static QCoro::Task<Turn> takeTurn(std::shared_ptr<LlamaServerState> state, Cancellation::Token token,
                                      WaitingHandler onWaiting);
    bool generating() const { return m_generating; }

private:
    struct Waiter;
    void handOver();
    // Takes the lock of the other processes into `turn`, waiting while one
    // of them holds it. `onWaiting` is told true when it has to wait unless
    // `told` (already told), and false once the lock is taken.
    static QCoro::Task<void> lockAcrossProcesses(Turn &turn, QString path, Cancellation::Token token,
                                                 WaitingHandler onWaiting, bool told);

    QUrl m_baseUrl;

    QHash<QString, qint64> m_instructionTokens;
    QHash<QString, qint64> m_textTokens;
    qsizetype m_textTokensLength = 0; // characters of the kept texts
    bool m_generating = false;
    std::deque<std::shared_ptr<Waiter>> m_waiters;
};
