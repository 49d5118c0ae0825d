/*
 * Stores, reads and deletes one API key per engine as a keychain item, named by a service derived
 * from the engine and a shared account. Calls for gpt branch off to SecureStore, which comes back
 * through readKey and saveKey with its own service name; those two take a service rather than an
 * engine, so the detour cannot loop.
 */
#include "Tavrel/engines/ProviderVault.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/Preferences.h"

namespace ProviderVault {

namespace {
QString accountName()
{
    return QString::fromLatin1(account);
}
} // namespace

QString service(AIEngine engine)
{
    return QStringLiteral("app.zefra.provider.") + engine.rawValue();
}

std::optional<QString> readKey(const QString &service)
{
    return Keychain::shared()->readText(service, accountName());
}

void saveKey(const QString &service, const QString &key)
{
    const std::shared_ptr<Keychain> keychain = Keychain::shared();
    const QByteArray bytes = key.toUtf8();
    // Update comes first and only notFound leads to add, so an existing item is replaced and any
    // other refusal is reported without a second attempt.
    const Keychain::Status updated = keychain->update(service, accountName(), bytes);
    if (updated == Keychain::Status::success)
        return;
    if (updated != Keychain::Status::notFound)
        throw BridgeError(L("Le trousseau de clés a refusé l’enregistrement de la clé."));
    if (keychain->add(service, accountName(), bytes) != Keychain::Status::success)
        throw BridgeError(L("La clé n’a pas pu être enregistrée dans le trousseau de clés."));
}

std::optional<QString> key(AIEngine engine)
{
    if (engine == AIEngine::gpt)
        return SecureStore::key();
    return readKey(service(engine));
}

void save(const QString &key, AIEngine engine)
{
    if (engine == AIEngine::gpt)
        return SecureStore::save(key);
    saveKey(service(engine), key);
}

void remove(AIEngine engine)
{
    if (engine == AIEngine::gpt)
        return SecureStore::remove();
    Keychain::shared()->remove(service(engine), accountName());
}

bool hasCredential(AIEngine engine)
{
    // Gemini without accepted terms is unusable whatever is stored, so this test precedes both the
    // key and the Google sign-in.
    if (engine == AIEngine::gemini && !Preferences::standard().boolValue(QStringLiteral("geminiAPITermsAccepted")))
        return false;
    const bool hasKey =
        engine == AIEngine::gpt ? SecureStore::hasKey() : Keychain::shared()->hasText(service(engine), accountName());
    if (hasKey)
        return true;
    if (engine != AIEngine::gemini)
        return false;
    GoogleSignIn &google = GoogleSignIn::current();
    // A stored sign-in counts only if GoogleSignIn also reports itself configured.
    return google.configured() && google.hasStoredCredential();
}

} // namespace ProviderVault
