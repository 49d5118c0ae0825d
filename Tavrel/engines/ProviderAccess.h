#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>

#include <functional>

class Preferences;

// Whether an engine may be used now, decided in one place for the store, the
// agents, the scheduler and the companion.
namespace ProviderAccess {

using AvailabilityTest = std::function<bool()>;
using CredentialTest = std::function<bool(AIEngine)>;

// The default credential test: the private Codex home's sign-in for
// "codex", the stored key (or Google sign-in) for the hosted engines.
bool hasDefaultCredential(AIEngine engine);

// False for an identifier that names no engine; for "localModel" the on-device
// availability; otherwise the "<identifier>Connected" preference and then
// the credential test. Empty tests take the defaults (the cached local model
// availability, hasDefaultCredential). Reads only, never fails.
bool connected(const QString &identifier, const Preferences &preferences, const AvailabilityTest &localModelAvailable = {},
               const CredentialTest &credentials = {});
bool connected(const QString &identifier);

} // namespace ProviderAccess
