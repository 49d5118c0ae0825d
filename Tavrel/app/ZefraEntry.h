#pragma once

#include "Tavrel/app/RunMode.h"

#include <functional>

// The program's entry: picks the run mode from the command line before any
// application object exists. The scheduler modes run under a
// QCoreApplication only and never need a display; every other command line
// starts the windowed application through `application`.
namespace ZefraEntry {

using ApplicationMain = std::function<int(int argc, char **argv)>;

// The process's exit status: 0 once the chosen mode has ended.
int main(int argc, char **argv, const ApplicationMain &application);

// Runs a scheduler mode to its end under a QCoreApplication of its own.
int runScheduler(int argc, char **argv, const RunMode &mode);

} // namespace ZefraEntry
