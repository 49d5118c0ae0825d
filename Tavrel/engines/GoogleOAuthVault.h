#pragma once

#include "Tavrel/engines/GoogleCredential.h"

#include <optional>

// The one keychain item that holds the Google sign-in (service
// "app.zefra.provider.gemini.oauth", account "google"), its value the JSON of
// the credential. Plain synchronous keychain calls, from any thread.
namespace GoogleOAuthVault {

extern const char *const service;
extern const char *const account;

// Missing, refused or undecodable gives nothing, silently.
std::optional<GoogleOAuthCredential> load();
// Replaces the item's value or creates it. Throws BridgeError "Le Trousseau a
// refusé l’enregistrement de la connexion." when the keychain refuses.
void save(const GoogleOAuthCredential &credential);
// Never reports.
void remove();

} // namespace GoogleOAuthVault
