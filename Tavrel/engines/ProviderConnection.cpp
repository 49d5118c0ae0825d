/*
 * Runs the operations behind a provider's connection row. The asynchronous ones call startTask()
 * to show the busy state, run a detached coroutine, and end in finish() or fail(), which both emit
 * changed() and operationFinished(). The coroutines hold the row through a QPointer, so
 * credentials and preferences are still written when the row is gone and only its own fields are
 * skipped. The connected state lives in two places, a preference and the store, and they are
 * updated together.
 */
#include "Tavrel/engines/ProviderConnection.h"

#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderEvents.h"
#include "Tavrel/engines/ProviderKeys.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/ZefraCredentials.h"
#include "Tavrel/library/FailureText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/TextUnits.h"

namespace {
const QString termsKey = QStringLiteral("geminiAPITermsAccepted");
} // namespace

ProviderConnection::ProviderConnection(AIEngine provider, AssistantStore *store, QObject *parent)
    : QObject(parent), m_provider(provider), m_store(store)
{}

ProviderConnection::~ProviderConnection()
{
    // This only signals the handle. The coroutine may outlive the object, and then finds its
    // QPointer null.
    cancel();
}

void ProviderConnection::setKey(QString key)
{
    m_key = std::move(key);
    Q_EMIT changed();
}

void ProviderConnection::setGoogleProject(QString project)
{
    m_googleProject = std::move(project);
    Q_EMIT changed();
}

bool ProviderConnection::geminiConfirmed() const
{
    return Preferences::standard().boolValue(termsKey);
}

void ProviderConnection::setGeminiConfirmed(bool confirmed)
{
    Preferences::standard().set(termsKey, confirmed);
    Q_EMIT changed();
}

void ProviderConnection::setExpanded(bool expanded)
{
    m_expanded = expanded;
    Q_EMIT changed();
}

void ProviderConnection::cancel()
{
    if (m_task)
        m_task->cancel();
}

QString ProviderConnection::connectedKey() const
{
    return m_provider.rawValue() + QStringLiteral("Connected");
}

// Clears the last error and raises the busy flag before emitting, so a listener does not see an
// old error beside a new attempt.
std::shared_ptr<Cancellation> ProviderConnection::startTask()
{
    m_connecting = true;
    m_error.reset();
    m_task = std::make_shared<Cancellation>();
    Q_EMIT changed();
    return m_task;
}

// Leaves m_error alone, which lets fail() set the message first and have a single changed() show
// both the error and the idle state.
void ProviderConnection::finish()
{
    m_connecting = false;
    Q_EMIT changed();
    Q_EMIT operationFinished();
}

void ProviderConnection::fail(const QString &message)
{
    m_error = message;
    finish();
}

// A cancelled attempt ends quietly, without an error message.
void ProviderConnection::ended(std::exception_ptr failure)
{
    if (FailureText::isCancellation(failure))
        finish();
    else
        fail(FailureText::describe(failure));
}

void ProviderConnection::markConnected(bool connected)
{
    if (!m_store)
        return;
    const QString id = m_provider.rawValue();
    // For gpt, connecting goes through setGptConnected() alone and returns. Disconnecting
    // continues below, so its identifier also leaves the provider set.
    if (m_provider == AIEngine::gpt) {
        m_store->setGptConnected(connected);
        if (connected)
            return;
    }
    QSet<QString> providers = m_store->connectedProviders();
    if (connected)
        providers.insert(id);
    else
        providers.remove(id);
    m_store->setConnectedProviders(providers);
}

void ProviderConnection::connect()
{
    // Returns before startTask(), so neither changed() nor operationFinished() is emitted in this
    // case.
    if (m_provider == AIEngine::gemini && !geminiConfirmed())
        return;
    const auto task = startTask();
    // The key is copied here; typing in the field during the test does not change what is tested
    // and saved.
    const QString candidate = TextUnits::trimmed(m_key);

    QPointer<ProviderConnection> self(this);
    const AIEngine provider = m_provider;
    // Parameters, not captures: the coroutine outlives this closure.
    auto run = [](QPointer<ProviderConnection> self, std::shared_ptr<Cancellation> task, AIEngine provider,
                  QString candidate) -> QCoro::Task<void> {
        // Named, not a temporary: g++ 12 destroys temporaries of an awaited call
        // twice.
        const Cancellation::Token token = task->token();
        // Nothing typed: the stored key, read off the interface thread.
        if (candidate.isEmpty()) {
            const std::optional<QString> stored = co_await ProviderKeys::read(provider, token);
            candidate = stored.value_or(QString());
        }
        co_await CloudClient::check(provider, candidate, token);
        // A cancellation that arrives while the check is running stops here, before anything is
        // stored.
        task->token().throwIfCancelled();
        // The key is saved before the flag is set, so the flag does not announce a key that has
        // yet to be written. With an empty field, this writes the stored key back.
        ProviderVault::save(candidate, provider);
        Preferences::standard().set(provider.rawValue() + QStringLiteral("Connected"), true);
        // The key and the preference are already in place at this point; without a row, only the
        // store update and the field resets are left out.
        if (!self)
            co_return;
        self->markConnected(true);
        self->m_key.clear();
        self->m_expanded = false;
        self->finish();
    };
    Async::detach(run(self, task, provider, candidate), [self](std::exception_ptr failure) {
        if (self)
            self->ended(failure);
    });
}

// Synchronous, with no request to test the credential. connectGoogle() also ends here once the
// sign-in has succeeded.
void ProviderConnection::activate()
{
    markConnected(true);
    Preferences::standard().set(connectedKey(), true);
}

void ProviderConnection::connectGoogle()
{
    // The Google sign-in stands for the Gemini key: the same terms apply.
    if (!geminiConfirmed())
        return;
    const auto task = startTask();
    const QString project = TextUnits::trimmed(m_googleProject);
    QPointer<ProviderConnection> self(this);
    const AIEngine provider = m_provider;
    auto run = [](QPointer<ProviderConnection> self, std::shared_ptr<Cancellation> task, AIEngine provider,
                  QString project) -> QCoro::Task<void> {
        const Cancellation::Token token = task->token();
        co_await GoogleSignIn::current().connect(project, token);
        task->token().throwIfCancelled();
        // The stored key is removed only after a sign-in that was neither refused nor cancelled,
        // so a failed attempt leaves it in place.
        ProviderVault::remove(provider);
        Preferences::standard().set(QStringLiteral("geminiOAuthProject"), project);
        if (!self)
            co_return;
        self->activate();
        self->m_expanded = false;
        self->finish();
    };
    Async::detach(run(self, task, provider, project), [self](std::exception_ptr failure) {
        if (self)
            self->ended(failure);
    });
}

void ProviderConnection::disconnect()
{
    if (m_store) {
        const QString id = m_provider.rawValue();
        // A copy of the list, so stopping a conversation cannot change it under the loop.
        const QList<Conversation> conversations = m_store->conversations();
        for (const Conversation &conversation : conversations) {
            if (conversation.engine == id && m_store->runningIDs().contains(conversation.id))
                m_store->stopConversation(conversation.id);
        }
    }
    // The returned handle is not given to the coroutine, so cancel() has no effect on the steps
    // below.
    startTask();
    QPointer<ProviderConnection> self(this);
    // Held separately from the row, because the store may still be there after the row has gone.
    QPointer<AssistantStore> store = m_store;
    const AIEngine provider = m_provider;
    // Runs to its end even when the row goes away: the keychain and the
    // flags must not be left half-changed.
    auto run = [](QPointer<ProviderConnection> self, QPointer<AssistantStore> store,
                  AIEngine provider) -> QCoro::Task<void> {
        if (provider == AIEngine::gemini)
            co_await GoogleSignIn::current().disconnect();
        // When removal fails, the coroutine stops before the caches and flags are touched, and the
        // provider still reads as connected.
        try {
            ZefraCredentials::remove(provider);
        } catch (const BridgeError &error) {
            if (self)
                self->fail(error.message());
            co_return;
        }
        ProviderEvents &events = ProviderEvents::current();
        events.clearModelList(provider);
        events.forgetMetrics(provider);
        events.forgetUsageReport(provider);
        Preferences::standard().set(provider.rawValue() + QStringLiteral("Connected"), false);
        // Does the work of markConnected(false) directly on the store, since that method needs a
        // living row. reconcileConnections() comes last so that it sees both changes.
        if (store) {
            QSet<QString> providers = store->connectedProviders();
            providers.remove(provider.rawValue());
            store->setConnectedProviders(providers);
            if (provider == AIEngine::gpt)
                store->setGptConnected(false);
            store->reconcileConnections();
        }
        if (!self)
            co_return;
        self->m_key.clear();
        self->m_expanded = false;
        self->finish();
    };
    Async::detach(run(self, store, provider), [self](std::exception_ptr failure) {
        // Calls fail() rather than ended(), so whatever stops a disconnection is shown as an
        // error.
        if (self)
            self->fail(FailureText::describe(failure));
    });
}
