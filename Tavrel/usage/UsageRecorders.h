#pragma once

// Plugs the usage journal into every engine path: Codex answers, on-device
// answers and hosted replies (through the provider metrics). Called once at
// start by the application and by the scheduler worker, so both journal.
namespace UsageRecorders {

void install();

} // namespace UsageRecorders
