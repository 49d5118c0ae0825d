#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QObject>
#include <QSet>
#include <QCoroTask>
#include <QString>

#include <optional>

class AssistantStore;
class QDBusConnection;

// Whether a provider's credentials are stored, answered from the keychain's
// presence cache only, so that rows and badges can ask while drawing without
// a keychain round trip. An answer the cache does not hold yet starts one
// asynchronous look-up (Keychain::readAsync; for Gemini the Google sign-in
// too); changed() follows when it lands.
class CredentialPresence : public QObject {
    Q_OBJECT
public:
    static CredentialPresence &shared();

    // A stored API key (for "gpt", the OpenAI item). Nothing while unknown.
    std::optional<bool> apiKey(AIEngine engine);
    // What ProviderVault::hasCredential answers, from the cache: a key, or for
    // Gemini a Google sign-in; Gemini also needs its terms accepted.
    std::optional<bool> credential(AIEngine engine);
    // Whether the provider counts as connected, as the store decides it but
    // with the cached credential. While the credential is unknown the store's
    // own flag answers.
    bool connected(const AssistantStore &store, AIEngine engine);

    // Looks the provider's key up again in the background (after a write
    // through another path, or when another process may have written).
    void refresh(AIEngine engine);
    // Looks the keys of the providers the user turned on up again.
    void refreshTurnedOn();
    // refreshTurnedOn() whenever the Secret Service's name appears on `bus`:
    // a keyring that starts after Tavrel brings those providers back without
    // a visit to Connexions.
    void followSecretService(const QDBusConnection &bus);
    // Runs events until the running look-ups end (tests, before replacing
    // the keychain).
    void waitForLookups();

Q_SIGNALS:
    void changed();

private:
    CredentialPresence();
    void lookUp(const QString &service);
    QCoro::Task<void> readPresence(QString service, QString account);

    QSet<QString> m_pending;
    bool m_signInRead = false;
};
