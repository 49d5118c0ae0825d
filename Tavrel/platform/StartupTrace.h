#pragma once

// Timestamps of the launch's steps, written to the standard error when
// TAVREL_STARTUP_TRACE is set (off otherwise): milliseconds since the
// process started, with the thread and the processor time it used so far.
namespace StartupTrace {

void mark(const char *step);

} // namespace StartupTrace
