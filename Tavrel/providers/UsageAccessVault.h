#pragma once

#include "Tavrel/engines/ZefraCredentials.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// The administrator key of each provider's usage reports, one keychain item
// per engine (the item ZefraCredentials names for usage reports), apart
// from the API key that answers questions. Never logged or shown.
namespace UsageAccessVault {

inline constexpr const char *account = ZefraCredentials::usageAccount;

QString service(AIEngine engine);
// The key exactly as stored (spaces kept, an empty text is a text); any
// keychain failure reads as no key. Blocks on the keychain: any thread but
// the interface's.
std::optional<QString> load(AIEngine engine);
// Updates the item, or adds it when there is none. Throws BridgeError when
// the keychain refuses; the earlier key then stays.
void save(const QString &key, AIEngine engine);
// Never fails, also when nothing was stored.
void remove(AIEngine engine);

// load(), save() and remove() on a worker thread, for the interface thread.
QCoro::Task<std::optional<QString>> loadAsync(AIEngine engine, Cancellation::Token token = {});
QCoro::Task<void> saveAsync(QString key, AIEngine engine, Cancellation::Token token = {});
QCoro::Task<void> removeAsync(AIEngine engine, Cancellation::Token token = {});

} // namespace UsageAccessVault
