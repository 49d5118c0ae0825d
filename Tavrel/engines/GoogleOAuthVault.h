#pragma once

#include "Tavrel/engines/GoogleCredential.h"
#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>

#include <optional>

// The one keychain item that holds the Google sign-in (service
// "app.zefra.provider.gemini.oauth", account "google"), its value the JSON of
// the credential. load() is a plain synchronous keychain call, for any
// thread but the interface's; loadAsync() never makes its caller wait.
namespace GoogleOAuthVault {

extern const char *const service;
extern const char *const account;

// Missing, refused or undecodable gives nothing, silently.
std::optional<GoogleOAuthCredential> load();
// The same through Keychain::readAsync; throws CancellationError.
QCoro::Task<std::optional<GoogleOAuthCredential>> loadAsync(Cancellation::Token token = {});
// The credential in an item's value, if it decodes.
std::optional<GoogleOAuthCredential> decode(const QByteArray &value);
// Replaces the item's value or creates it. Throws BridgeError "Le trousseau de clés a
// refusé l’enregistrement de la connexion." when the keychain refuses.
void save(const GoogleOAuthCredential &credential);
// Never reports.
void remove();

} // namespace GoogleOAuthVault
