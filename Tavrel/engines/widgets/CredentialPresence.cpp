#include "Tavrel/engines/widgets/CredentialPresence.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/library/AssistantStore.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/Preferences.h"

#include <QMetaObject>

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

CredentialPresence::CredentialPresence()
{
    // One keychain conversation at a time is plenty for a handful of items.
    m_pool.setMaxThreadCount(1);
}

CredentialPresence &CredentialPresence::shared()
{
    static CredentialPresence *instance = new CredentialPresence;
    return *instance;
}

std::optional<bool> CredentialPresence::apiKey(AIEngine engine)
{
    const std::optional<bool> cached = Keychain::shared()->cachedHasText(serviceOf(engine), accountOf(engine));
    if (!cached)
        lookUp(serviceOf(engine));
    return cached;
}

std::optional<bool> CredentialPresence::credential(AIEngine engine)
{
    if (engine == AIEngine::gemini && !Preferences::standard().boolValue(QStringLiteral("geminiAPITermsAccepted")))
        return false;
    const std::optional<bool> key = apiKey(engine);
    if (key.value_or(false))
        return true;
    if (engine == AIEngine::gemini) {
        GoogleSignIn &google = GoogleSignIn::current();
        if (google.configured() && google.hasStoredCredential())
            return true;
    }
    return key;
}

bool CredentialPresence::connected(const AssistantStore &store, AIEngine engine)
{
    if (engine == AIEngine::apple || engine == AIEngine::codex)
        return store.isConnected(engine.rawValue());
    const bool flag =
        engine == AIEngine::gpt ? store.gptConnected() : store.connectedProviders().contains(engine.rawValue());
    if (!flag)
        return false;
    if (!Preferences::standard().boolValue(engine.rawValue() + QStringLiteral("Connected")))
        return false;
    return credential(engine).value_or(true);
}

void CredentialPresence::refresh(AIEngine engine)
{
    m_pending.remove(serviceOf(engine));
    lookUp(serviceOf(engine));
}

void CredentialPresence::lookUp(const QString &service)
{
    if (m_pending.contains(service))
        return;
    m_pending.insert(service);
    const QString account = service == QLatin1String(SecureStore::service)
                                ? QString::fromLatin1(SecureStore::account)
                                : QString::fromLatin1(ProviderVault::account);
    // The instance lives as long as the process.
    CredentialPresence *self = this;
    m_pool.start([self, service, account] {
        // hasText() fills the cache that the views read.
        Keychain::shared()->hasText(service, account);
        QMetaObject::invokeMethod(
            self,
            [self, service] {
                self->m_pending.remove(service);
                Q_EMIT self->changed();
            },
            Qt::QueuedConnection);
    });
}

void CredentialPresence::waitForLookups()
{
    m_pool.waitForDone();
}
