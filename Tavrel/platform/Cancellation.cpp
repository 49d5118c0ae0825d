/*
 * Runs callbacks when a source is cancelled, by hand or through a parent token. A source and its
 * tokens share one State, while a Registration holds it weakly beside its callback's id. The flag
 * and the map change only under State's mutex, so a callback is either stored before the flag is
 * set or finds it set and runs at once.
 */
#include "Tavrel/platform/Cancellation.h"

#include <QMutex>

#include <map>
#include <vector>

struct Cancellation::Token::State {
    QMutex mutex;
    bool cancelled = false;
    // Starts at 1, so that an id of 0 matches no callback.
    quint64 nextId = 1;
    std::map<quint64, std::function<void()>> callbacks;
};

bool Cancellation::Token::isCancelled() const
{
    if (!m_state)
        return false;
    QMutexLocker lock(&m_state->mutex);
    return m_state->cancelled;
}

void Cancellation::Token::throwIfCancelled() const
{
    if (isCancelled())
        throw CancellationError();
}

Cancellation::Registration Cancellation::Token::onCancel(std::function<void()> callback) const
{
    Registration registration;
    if (!m_state)
        return registration;
    {
        QMutexLocker lock(&m_state->mutex);
        if (!m_state->cancelled) {
            registration.m_state = m_state;
            registration.m_id = m_state->nextId++;
            m_state->callbacks.emplace(registration.m_id, std::move(callback));
            return registration;
        }
    }
    // Reached with the mutex released, since it is not recursive and the callback may ask
    // isCancelled().
    callback();
    return registration;
}

Cancellation::Registration::Registration(Registration &&other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id)
{
    other.m_id = 0;
}

Cancellation::Registration &Cancellation::Registration::operator=(Registration &&other) noexcept
{
    if (this != &other) {
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

Cancellation::Registration::~Registration()
{
    reset();
}

void Cancellation::Registration::reset()
{
    if (auto state = m_state.lock()) {
        QMutexLocker lock(&state->mutex);
        // Erases nothing once cancelState() has emptied the map, and does not wait for callbacks
        // it took.
        state->callbacks.erase(m_id);
    }
    m_state.reset();
    m_id = 0;
}

Cancellation::Cancellation() : m_state(std::make_shared<Token::State>()) {}

namespace {

void cancelState(Cancellation::Token::State &state)
{
    std::vector<std::function<void()>> callbacks;
    {
        QMutexLocker lock(&state.mutex);
        if (state.cancelled)
            return;
        state.cancelled = true;
        // Ids grow, so the map yields the callbacks in order of registration.
        for (auto &entry : state.callbacks)
            callbacks.push_back(std::move(entry.second));
        state.callbacks.clear();
    }
    // Outside the lock: a callback may register or cancel again.
    for (auto &callback : callbacks)
        callback();
}

} // namespace

Cancellation::Cancellation(const Token &parent) : Cancellation()
{
    // Weak, so that the parent's map does not keep this source's state alive.
    std::weak_ptr<Token::State> weak = m_state;
    m_parentLink = parent.onCancel([weak] {
        if (auto state = weak.lock())
            cancelState(*state);
    });
}

Cancellation::~Cancellation() = default;

void Cancellation::cancel()
{
    cancelState(*m_state);
}

bool Cancellation::isCancelled() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->cancelled;
}
