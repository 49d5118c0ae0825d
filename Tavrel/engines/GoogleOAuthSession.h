#pragma once

#include "Tavrel/engines/GoogleCredential.h"
#include "Tavrel/engines/GoogleOAuthBrowser.h"
#include "Tavrel/engines/GoogleOAuthConfiguration.h"
#include "Tavrel/engines/GoogleSignIn.h"

#include <QString>

#include <chrono>
#include <memory>

class QNetworkRequest;

// The application's Google sign-in for Gemini: finishes a browser sign-in
// into a stored credential, hands out an access token renewed shortly before
// it expires (concurrent callers share one renewal), and forgets the
// sign-in. A generation counter, raised by every stored sign-in and every
// disconnection, stops older work from storing its result.
//
// Used from the thread that created it (the main thread); the keychain is
// read without waiting on it, its writes are synchronous. Work in flight keeps the session's state alive, so
// replacing the installed session never leaves a dangling sign-in.
class GoogleOAuthSession : public GoogleSignIn {
public:
    struct Options {
        QString configurationPath = QString::fromLatin1(GoogleOAuthConfiguration::resourcePath);
        // Empty: the desktop's default browser.
        GoogleOAuthBrowser::Opener openBrowser;
        GoogleOAuthBrowser::Limits browserLimits;
        // Token endpoint and the access check on Gemini.
        std::chrono::milliseconds requestTimeout{30'000};
    };

    // A renewal starts when the token has this little time left.
    static constexpr double renewalMargin = 60;

    GoogleOAuthSession();
    explicit GoogleOAuthSession(Options options);
    ~GoogleOAuthSession() override;

    // A Google Cloud project identifier or number, taken as typed.
    static bool validProject(const QString &project);
    // Bearer token and project on the request, any API key removed.
    static void apply(const GoogleOAuthCredential &credential, QNetworkRequest &request);

    std::optional<GoogleOAuthConfiguration> configuration() const;

    bool configured() const override;
    bool hasStoredCredential() override;
    QCoro::Task<bool> storedCredential(Cancellation::Token token = {}) override;
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token token = {}) override;
    QCoro::Task<void> connect(QString project, Cancellation::Token token = {}) override;
    QCoro::Task<void> disconnect() override;

    // The whole stored credential, renewed when needed.
    QCoro::Task<GoogleOAuthCredential> usableCredential(Cancellation::Token token = {});
    quint64 generation() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
