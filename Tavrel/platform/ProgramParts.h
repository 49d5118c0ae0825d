#pragma once

#include <QString>

// Parts of this program built as modules of their own, opened at their first
// use (LazyLibrary, Origin::Program) rather than linked: each carries what
// the first window does not need (a Qt module, or the charts' own code),
// which the loader would otherwise map, relocate and initialise at every
// launch.
namespace ProgramParts {

// File names of the parts, as the build made them.
extern const char *const pdf;
extern const char *const speech;
extern const char *const charts;
extern const char *const pipewire;

// Where the part `file` is: in lib/tavrel beside the installed program's
// folder, beside the executable, else in the build tree the program was built
// in (its tests and benchmarks run from other folders). Empty when none has it.
QString locate(const char *file);

} // namespace ProgramParts
