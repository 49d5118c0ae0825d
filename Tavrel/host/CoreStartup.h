#pragma once

// The window-free set-up shared by the application and the scheduler modes,
// so that a headless run reaches the same engines and records as a run in
// the application.
namespace CoreStartup {

void install();

} // namespace CoreStartup
