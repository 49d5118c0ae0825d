/*
 * Turns the Google credential into compact JSON in one keychain item and back. Both ways of
 * loading end in decode, so a missing item and an unreadable one look the same to the caller. Only
 * save reports a keychain refusal.
 */
#include "Tavrel/engines/GoogleOAuthVault.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Keychain.h"

#include <QJsonDocument>

namespace GoogleOAuthVault {

// Taken from GoogleSignIn, so the unconfigured sign-in looks up and removes this same item.
const char *const service = GoogleSignIn::credentialService;
const char *const account = GoogleSignIn::credentialAccount;

namespace {
QString serviceName()
{
    return QString::fromLatin1(service);
}
QString accountName()
{
    return QString::fromLatin1(account);
}
} // namespace

std::optional<GoogleOAuthCredential> load()
{
    const Keychain::Lookup lookup = Keychain::shared()->read(serviceName(), accountName());
    if (!lookup.found())
        return std::nullopt;
    return decode(lookup.secret);
}

QCoro::Task<std::optional<GoogleOAuthCredential>> loadAsync(Cancellation::Token token)
{
    // The handle keeps the keychain alive while the look-up runs.
    const std::shared_ptr<Keychain> keychain = Keychain::shared();
    QCoro::Task<Keychain::Lookup> reading = keychain->readAsync(serviceName(), accountName(), token);
    const Keychain::Lookup lookup = co_await std::move(reading);
    if (!lookup.found())
        co_return std::nullopt;
    co_return decode(lookup.secret);
}

// Refuses text that is not JSON and JSON that is not an object, such as an array, before the
// fields are read.
std::optional<GoogleOAuthCredential> decode(const QByteArray &value)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(value, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    // Only a decoding error becomes an empty answer; any other exception passes through.
    try {
        return GoogleOAuthCredential::fromJson(document.object());
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

void save(const GoogleOAuthCredential &credential)
{
    const QByteArray json = QJsonDocument(credential.toJson()).toJson(QJsonDocument::Compact);
    if (Keychain::shared()->save(serviceName(), accountName(), json) != Keychain::Status::success)
        throw BridgeError(L("Le trousseau de clés a refusé l’enregistrement de la connexion."));
}

void remove()
{
    // The status is dropped, so disconnecting goes on even if the keychain refuses.
    Keychain::shared()->remove(serviceName(), accountName());
}

} // namespace GoogleOAuthVault
