#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>

// Raised when an operation stops because its caller cancelled it. Kept apart
// from failures so that callers can end with "Réponse interrompue." rather
// than an error text.
class CancellationError : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

// Explicit cancellation: a source owned by whoever may stop the work and a
// token handed to every long operation. Cancelling runs the registered
// callbacks once (aborting a network reply, ending a child process); a
// callback registered after cancellation runs at once. Thread-safe.
class Cancellation {
public:
    class Registration;

    class Token {
    public:
        Token() = default; // a token that is never cancelled
        bool isCancelled() const;
        void throwIfCancelled() const;
        // The callback runs on the thread that cancels (or at once when the
        // token is already cancelled). Dropping the registration removes it.
        [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

        struct State; // shared between a source and its tokens

    private:
        friend class Cancellation;
        explicit Token(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    class Registration {
    public:
        Registration() = default;
        Registration(Registration &&other) noexcept;
        Registration &operator=(Registration &&other) noexcept;
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        ~Registration();
        void reset();

    private:
        friend class Token;
        std::weak_ptr<Token::State> m_state;
        quint64 m_id = 0;
    };

    Cancellation();
    // A source that is also cancelled when `parent` is.
    explicit Cancellation(const Token &parent);
    ~Cancellation();
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    Token token() const { return Token(m_state); }
    void cancel();
    bool isCancelled() const;

private:
    std::shared_ptr<Token::State> m_state;
    Registration m_parentLink;
};
