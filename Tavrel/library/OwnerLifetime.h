#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QObject>

// For work on other threads that must stop when an object goes (the store's
// document and memory readings): a token cancelled when `owner` is
// destroyed. A child of the owner cancels it, so the owner's QPointers are
// already null by then. Main thread, like the owner.
namespace OwnerLifetime {

Cancellation::Token token(QObject *owner);

} // namespace OwnerLifetime
