/*
 * Decides whether an engine can be used through a chain of early returns: the identifier must name
 * an engine, the local model is judged by its availability alone, and other engines need their
 * stored flag before a credential is looked up.
 */
#include "Tavrel/engines/ProviderAccess.h"

#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/Preferences.h"

namespace ProviderAccess {

bool hasDefaultCredential(AIEngine engine)
{
    if (engine == AIEngine::codex)
        return ZefraCodexSession::hasCredentials();
    return ProviderVault::hasCredential(engine);
}

bool connected(const QString &identifier, const Preferences &preferences, const AvailabilityTest &localModelAvailable,
               const CredentialTest &credentials)
{
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(identifier);
    if (!engine)
        return false;
    if (*engine == AIEngine::localModel)
        return localModelAvailable ? localModelAvailable() : ModelAvailability::system().isAvailable();
    // An unset flag counts as not connected, and the credential test is then not run.
    if (!preferences.boolValue(identifier + QStringLiteral("Connected"), false))
        return false;
    return credentials ? credentials(*engine) : hasDefaultCredential(*engine);
}

bool connected(const QString &identifier)
{
    return connected(identifier, Preferences::standard());
}

} // namespace ProviderAccess
