/*
 * Answers whether an engine's credentials are stored from the keychain's cache, and fills that
 * cache in the background when it has no answer. A question goes from connected() through
 * credential() to apiKey(); a miss there goes to lookUp(), which starts readPresence(), and
 * changed() tells the views to ask again. m_pending holds the services being read, so that
 * repeated questions while drawing share one read. A caller must take an empty answer as "not
 * known yet", not as "absent".
 */
#include "Tavrel/engines/widgets/CredentialPresence.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/Preferences.h"

#include "Tavrel/platform/Async.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>

namespace {

QString serviceOf(AIEngine engine)
{
    return engine == AIEngine::gpt ? QString::fromLatin1(SecureStore::service) : ProviderVault::service(engine);
}

QString accountOf(AIEngine engine)
{
    return QString::fromLatin1(engine == AIEngine::gpt ? SecureStore::account : ProviderVault::account);
}

} // namespace

CredentialPresence::CredentialPresence() = default;

CredentialPresence &CredentialPresence::shared()
{
    // Allocated once and not deleted, so a detached read that resumes late still finds m_pending
    // and can emit.
    static CredentialPresence *instance = new CredentialPresence;
    return *instance;
}

std::optional<bool> CredentialPresence::apiKey(AIEngine engine)
{
    // The value read before the look-up is returned, so a first question gives nothing even if the
    // read ends at once.
    const std::optional<bool> cached = Keychain::shared()->cachedHasText(serviceOf(engine), accountOf(engine));
    if (!cached)
        lookUp(serviceOf(engine));
    return cached;
}

std::optional<bool> CredentialPresence::credential(AIEngine engine)
{
    // Tested before anything else: without accepted terms Gemini answers false and starts no
    // look-up.
    if (engine == AIEngine::gemini && !Preferences::standard().boolValue(QStringLiteral("geminiAPITermsAccepted")))
        return false;
    const std::optional<bool> key = apiKey(engine);
    // An unknown key is not final here: for Gemini a stored Google sign-in can still answer true.
    if (key.value_or(false))
        return true;
    if (engine == AIEngine::gemini) {
        GoogleSignIn &google = GoogleSignIn::current();
        if (google.configured() && google.hasStoredCredential())
            return true;
        // The flag is set before the read starts because changed() makes views ask again; without
        // it, a Gemini with no sign-in would start a new read on each answer.
        if (google.configured() && !m_signInRead) {
            // The sign-in's answer is not known until read once.
            m_signInRead = true;
            refresh(engine);
            return std::nullopt;
        }
    }
    return key;
}

bool CredentialPresence::connected(const AssistantStore &store, AIEngine engine)
{
    if (engine == AIEngine::localModel || engine == AIEngine::codex)
        return store.isConnected(engine.rawValue());
    const bool flag =
        engine == AIEngine::gpt ? store.gptConnected() : store.connectedProviders().contains(engine.rawValue());
    // The store's flag and the saved preference are tested first, so a provider that is turned off
    // costs no look-up.
    if (!flag)
        return false;
    if (!Preferences::standard().boolValue(engine.rawValue() + QStringLiteral("Connected")))
        return false;
    // Unknown counts as present: a provider that is turned on shows as connected until the cache
    // says otherwise.
    return credential(engine).value_or(true);
}

void CredentialPresence::refresh(AIEngine engine)
{
    // Dropping the mark lets lookUp() start a new read even while one is running, since the
    // running one may have begun before the write.
    m_pending.remove(serviceOf(engine));
    lookUp(serviceOf(engine));
}

void CredentialPresence::refreshTurnedOn()
{
    for (AIEngine engine : {AIEngine(AIEngine::gpt), AIEngine(AIEngine::claude), AIEngine(AIEngine::gemini),
                            AIEngine(AIEngine::deepseek)}) {
        if (Preferences::standard().boolValue(engine.rawValue() + QStringLiteral("Connected"), false))
            refresh(engine);
    }
}

void CredentialPresence::followSecretService(const QDBusConnection &bus)
{
    auto *watcher = new QDBusServiceWatcher(QStringLiteral("org.freedesktop.secrets"), bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { refreshTurnedOn(); });
}

void CredentialPresence::lookUp(const QString &service)
{
    if (m_pending.contains(service))
        return;
    // Marked before the coroutine starts, because the coroutine removes the mark at its end.
    m_pending.insert(service);
    const QString account = service == QLatin1String(SecureStore::service)
                                ? QString::fromLatin1(SecureStore::account)
                                : QString::fromLatin1(ProviderVault::account);
    Async::detach(readPresence(service, account));
}

// The strings are taken by value: the coroutine outlives the caller's references once it suspends.
QCoro::Task<void> CredentialPresence::readPresence(QString service, QString account)
{
    // The look-up fills the cache that the views read.
    try {
        QString gemini = ProviderVault::service(AIEngine::gemini);
        // Holding the shared pointer keeps this keychain alive across the wait, even if the shared
        // one is replaced meanwhile.
        const std::shared_ptr<Keychain> keychain = Keychain::shared();
        QCoro::Task<Keychain::Lookup> reading = keychain->readAsync(service, std::move(account));
        const Keychain::Lookup lookup = co_await std::move(reading);
        Q_UNUSED(lookup);
        GoogleSignIn &google = GoogleSignIn::current();
        if (service == gemini && google.configured()) {
            const bool signedIn = co_await google.storedCredential();
            Q_UNUSED(signedIn);
        }
    } catch (...) {
    }
    // The instance lives as long as the process.
    m_pending.remove(service);
    Q_EMIT changed();
}

void CredentialPresence::waitForLookups()
{
    while (!m_pending.isEmpty())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}
