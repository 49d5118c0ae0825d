#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>

// Every keychain item kept for an engine: its API key, its usage
// administration key and, for Gemini, the Google sign-in.
namespace ZefraCredentials {

QString usageService(AIEngine engine);

// Deletes the items in that order; a missing item counts as deleted. The
// first refusal stops and throws BridgeError (the items before it stay
// deleted).
void remove(AIEngine engine);

} // namespace ZefraCredentials
