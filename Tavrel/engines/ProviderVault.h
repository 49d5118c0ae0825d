#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QString>

#include <optional>

// The API key of each hosted engine in the keychain (account "api"). The
// OpenAI key lives with SecureStore; every "gpt" call goes there.
namespace ProviderVault {

inline constexpr const char *account = "api";

// "app.zefra.provider." followed by the engine identifier, for every engine.
QString service(AIEngine engine);
// Reads the keychain every time. Missing, refused or non-UTF-8 gives nothing;
// an empty stored key is a key.
std::optional<QString> key(AIEngine engine);
// Replaces the stored key, or adds it. Throws BridgeError when refused.
void save(const QString &key, AIEngine engine);
// Never fails.
void remove(AIEngine engine);
// Whether the engine can be used with what is stored: a key, or for Gemini a
// Google sign-in; Gemini also needs its API terms accepted. Answers from the
// keychain's presence cache, so views may call it while drawing.
bool hasCredential(AIEngine engine);

// Shared with SecureStore: the item of `service` with account "api".
std::optional<QString> readKey(const QString &service);
void saveKey(const QString &service, const QString &key);

} // namespace ProviderVault
