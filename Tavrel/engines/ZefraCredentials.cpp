/*
 * Deletes the keychain items that belong to engines. remove(engine) lists the API key, the usage
 * key and, for Gemini, the Google sign-in, then passes each pair to remove(service, account), the
 * one place that turns a keychain failure into an exception. removeAll repeats this per engine and
 * ends with the Home Assistant token.
 */
#include "Tavrel/engines/ZefraCredentials.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Keychain.h"

#include <QList>
#include <QPair>

namespace ZefraCredentials {

QString usageService(AIEngine engine)
{
    return QStringLiteral("app.zefra.usage.") + engine.rawValue();
}

void remove(AIEngine engine)
{
    QList<QPair<QString, QString>> items;
    items.append({engine == AIEngine::gpt ? QString::fromLatin1(SecureStore::service) : ProviderVault::service(engine),
                  QStringLiteral("api")});
    items.append({usageService(engine), QString::fromLatin1(usageAccount)});
    if (engine == AIEngine::gemini)
        items.append({QString::fromLatin1(GoogleSignIn::credentialService),
                      QString::fromLatin1(GoogleSignIn::credentialAccount)});
    for (const auto &[service, account] : items)
        remove(service, account);
}

void remove(const QString &service, const QString &account)
{
    // Only failure throws; a status such as notFound passes, so a deletion that stopped halfway
    // can be run again from the start.
    if (Keychain::shared()->remove(service, account) == Keychain::Status::failure)
        throw BridgeError(L("Le trousseau de clés a refusé la suppression d’une "
                            "connexion. Réessayez après l’avoir déverrouillé."));
}

void removeAll()
{
    for (const AIEngine engine : {AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek})
        remove(engine);
    remove(QString::fromLatin1(HomeConnection::keyService), QString::fromLatin1(HomeConnection::keyAccount));
}

} // namespace ZefraCredentials
