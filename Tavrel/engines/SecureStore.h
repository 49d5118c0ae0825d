#pragma once

#include <QString>

#include <optional>

// The OpenAI key, kept in the one keychain item whose service predates the
// naming scheme of the other providers.
namespace SecureStore {

inline constexpr const char *service = "local.holvaner.openai";
inline constexpr const char *account = "api";

// Reads the keychain every time. Missing, refused or non-UTF-8 gives nothing.
std::optional<QString> key();
// Throws BridgeError when the keychain refuses.
void save(const QString &key);
// Never fails; removing a missing key is silent.
void remove();
// Cached presence of a usable key; safe to call while drawing.
bool hasKey();

} // namespace SecureStore
