#pragma once

#include "Tavrel/platform/ChildProcess.h"

// Turns child-process failures into the bridge's user-facing errors.
namespace BridgeFailure {

// Throws the BridgeError matching `error`.
[[noreturn]] void rethrow(const ChildProcessError &error);

} // namespace BridgeFailure
