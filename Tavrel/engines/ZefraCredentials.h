#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>

// Every keychain item kept for an engine: its API key, its usage
// administration key and, for Gemini, the Google sign-in.
namespace ZefraCredentials {

// The usage administration key's item: service "app.zefra.usage." followed by
// the engine identifier, account "admin". The usage vault reads and writes it
// under these same names.
inline constexpr const char *usageAccount = "admin";
QString usageService(AIEngine engine);

// Deletes the items of that service and account; a missing item counts as
// deleted. Throws BridgeError when the keychain refuses.
void remove(const QString &service, const QString &account);

// Deletes the items in that order; a missing item counts as deleted. The
// first refusal stops and throws BridgeError (the items before it stay
// deleted).
void remove(AIEngine engine);

// Every hosted engine's items (gpt, claude, gemini, deepseek), then the Home
// Assistant token; the first refusal stops and throws BridgeError.
void removeAll();

} // namespace ZefraCredentials
