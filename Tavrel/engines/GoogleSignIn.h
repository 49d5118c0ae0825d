#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <memory>

class QNetworkRequest;

// What a Gemini request needs from a Google sign-in.
struct GoogleAuthorization {
    QString accessToken;
    QString project;
};

// The Google sign-in as the hosted engines use it. The sign-in itself (the
// browser step, the token renewal) is another component; until one is
// installed with setCurrent(), the application carries no Google client and
// behaves as such: not configured, nothing to sign with.
class GoogleSignIn {
public:
    virtual ~GoogleSignIn();

    static GoogleSignIn &current();
    static void setCurrent(std::shared_ptr<GoogleSignIn> signIn);

    // The application carries a usable Google OAuth client.
    virtual bool configured() const = 0;
    // A Google credential is stored (its expiry is not looked at), from what
    // is already known: never waits on the keychain, views ask it while
    // drawing. False while not known yet.
    virtual bool hasStoredCredential() = 0;
    // The same, asking the keychain without making the caller wait. By
    // default, hasStoredCredential().
    virtual QCoro::Task<bool> storedCredential(Cancellation::Token token = {});
    // A credential usable now, renewed when needed. Throws BridgeError.
    virtual QCoro::Task<GoogleAuthorization> credential(Cancellation::Token token = {}) = 0;
    // Signs in for `project` and stores the credential; throws BridgeError,
    // or CancellationError when superseded.
    virtual QCoro::Task<void> connect(QString project, Cancellation::Token token = {}) = 0;
    // Forgets the sign-in. Never fails.
    virtual QCoro::Task<void> disconnect() = 0;

    // Bearer token and project on the request, in place of any API key.
    static void apply(const GoogleAuthorization &authorization, QNetworkRequest &request);

    static constexpr const char *credentialService = "app.zefra.provider.gemini.oauth";
    static constexpr const char *credentialAccount = "google";
};

// The sign-in of a build without a Google OAuth client.
class UnconfiguredGoogleSignIn : public GoogleSignIn {
public:
    bool configured() const override;
    bool hasStoredCredential() override;
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token token = {}) override;
    QCoro::Task<void> connect(QString project, Cancellation::Token token = {}) override;
    QCoro::Task<void> disconnect() override;
};
