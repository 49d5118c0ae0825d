/*
 * Reads, writes and erases one keychain text per engine, under a service name taken from
 * ZefraCredentials and one fixed account. The three plain functions block on the keychain; each
 * Async one wraps its plain counterpart in a closure and hands it to ProviderKeys::readWith, whose
 * optional text comes back to the awaiting coroutine.
 */
#include "Tavrel/providers/UsageAccessVault.h"

#include "Tavrel/engines/ProviderKeys.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Keychain.h"

namespace UsageAccessVault {

QString service(AIEngine engine)
{
    return ZefraCredentials::usageService(engine);
}

std::optional<QString> load(AIEngine engine)
{
    return Keychain::shared()->readText(service(engine), QString::fromLatin1(account));
}

void save(const QString &key, AIEngine engine)
{
    const Keychain::Status status =
        Keychain::shared()->save(service(engine), QString::fromLatin1(account), key.toUtf8());
    if (status != Keychain::Status::success)
        throw BridgeError(L("Le trousseau de clés a refusé l’enregistrement de la clé."));
}

void remove(AIEngine engine)
{
    Keychain::shared()->remove(service(engine), QString::fromLatin1(account));
}

QCoro::Task<std::optional<QString>> loadAsync(AIEngine engine, Cancellation::Token token)
{
    return ProviderKeys::readWith([engine] { return load(engine); }, std::move(token));
}

QCoro::Task<void> saveAsync(QString key, AIEngine engine, Cancellation::Token token)
{
    // The worker hands back the refusal's sentence, if any.
    std::function<std::optional<QString>()> write = [key, engine]() -> std::optional<QString> {
        // Turned into a value here, a BridgeError is thrown again after the await, so save() and
        // saveAsync() report a refusal with the same exception type.
        try {
            save(key, engine);
            return std::nullopt;
        } catch (const BridgeError &error) {
            return error.description();
        }
    };
    QCoro::Task<std::optional<QString>> written = ProviderKeys::readWith(std::move(write), token);
    const std::optional<QString> refused = co_await std::move(written);
    if (refused)
        throw BridgeError(*refused);
}

QCoro::Task<void> removeAsync(AIEngine engine, Cancellation::Token token)
{
    // readWith carries an optional text, so the closure returns an empty one; removeAsync awaits
    // it only to know that the erasing is over.
    std::function<std::optional<QString>()> erase = [engine]() -> std::optional<QString> {
        remove(engine);
        return std::nullopt;
    };
    QCoro::Task<std::optional<QString>> erased = ProviderKeys::readWith(std::move(erase), token);
    co_await std::move(erased);
}

} // namespace UsageAccessVault
