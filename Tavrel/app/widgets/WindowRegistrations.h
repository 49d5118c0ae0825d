#pragma once

// Registers, in the main window's window table, the screens that the
// subsystems of this build provide.
namespace WindowRegistrations {

void install();

} // namespace WindowRegistrations
