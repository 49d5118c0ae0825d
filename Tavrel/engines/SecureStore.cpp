/*
 * Keeps the OpenAI key under its own service name: reading and saving borrow ProviderVault's
 * helpers, while removal and the presence check go straight to the shared Keychain.
 */
#include "Tavrel/engines/SecureStore.h"

#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/Keychain.h"

namespace SecureStore {

std::optional<QString> key()
{
    return ProviderVault::readKey(QString::fromLatin1(service));
}

void save(const QString &key)
{
    ProviderVault::saveKey(QString::fromLatin1(service), key);
}

void remove()
{
    Keychain::shared()->remove(QString::fromLatin1(service), QString::fromLatin1(account));
}

bool hasKey()
{
    return Keychain::shared()->hasText(QString::fromLatin1(service), QString::fromLatin1(account));
}

} // namespace SecureStore
