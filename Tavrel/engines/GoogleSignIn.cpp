#include "Tavrel/engines/GoogleSignIn.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Keychain.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>

namespace {
QMutex currentMutex;
std::shared_ptr<GoogleSignIn> &currentSlot()
{
    static std::shared_ptr<GoogleSignIn> slot;
    return slot;
}
} // namespace

GoogleSignIn::~GoogleSignIn() = default;

GoogleSignIn &GoogleSignIn::current()
{
    QMutexLocker lock(&currentMutex);
    auto &slot = currentSlot();
    // Filled on first use, and again after setCurrent was given null.
    if (!slot)
        slot = std::make_shared<UnconfiguredGoogleSignIn>();
    return *slot;
}

void GoogleSignIn::setCurrent(std::shared_ptr<GoogleSignIn> signIn)
{
    QMutexLocker lock(&currentMutex);
    currentSlot() = std::move(signIn);
}

void GoogleSignIn::apply(const GoogleAuthorization &authorization, QNetworkRequest &request)
{
    // A null value removes the header, so the request does not carry an API key beside the bearer
    // token.
    request.setRawHeader("x-goog-api-key", QByteArray());
    request.setRawHeader("Authorization", "Bearer " + authorization.accessToken.toUtf8());
    request.setRawHeader("x-goog-user-project", authorization.project.toUtf8());
}

bool UnconfiguredGoogleSignIn::configured() const
{
    return false;
}

QCoro::Task<bool> GoogleSignIn::storedCredential(Cancellation::Token token)
{
    token.throwIfCancelled();
    co_return hasStoredCredential();
}

bool UnconfiguredGoogleSignIn::hasStoredCredential()
{
    // Uses only what the keychain has cached; an unknown answer counts as false.
    return Keychain::shared()
        ->cachedHasText(QString::fromLatin1(credentialService), QString::fromLatin1(credentialAccount))
        .value_or(false);
}

QCoro::Task<GoogleAuthorization> UnconfiguredGoogleSignIn::credential(Cancellation::Token)
{
    throw BridgeError(L("Connectez %@ dans Connexions.", QStringLiteral("Gemini")));
    // Makes the function a coroutine, so the exception travels in the task and reaches the caller
    // at its co_await.
    co_return GoogleAuthorization{};
}

QCoro::Task<void> UnconfiguredGoogleSignIn::connect(QString, Cancellation::Token)
{
    throw BridgeError(L("La connexion Google sera disponible après configuration de Tavrel."));
    co_return;
}

QCoro::Task<void> UnconfiguredGoogleSignIn::disconnect()
{
    Keychain::shared()->remove(QString::fromLatin1(credentialService), QString::fromLatin1(credentialAccount));
    co_return;
}
