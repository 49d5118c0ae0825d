#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

// Reading a stored API key without making the interface wait: the keychain
// may sit on an unlock prompt or a service that is still starting.
namespace ProviderKeys {

// ProviderVault::key(engine), read with Keychain::readAsync: nothing when
// the item is missing, refused or not answered by the deadline. Ends with
// CancellationError as soon as `token` is cancelled, whatever the keychain
// is doing. Awaited on the thread of the application object.
QCoro::Task<std::optional<QString>> read(AIEngine engine, Cancellation::Token token);
// Any other keychain text the same way: `reader` runs on a worker thread.
QCoro::Task<std::optional<QString>> readWith(std::function<std::optional<QString>()> reader, Cancellation::Token token);

} // namespace ProviderKeys
