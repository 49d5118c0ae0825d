#pragma once

// The sonames of the system libraries opened at first use (LazyLibrary), as
// found when the program was built.
namespace SystemLibraries {

extern const char *const secret;
extern const char *const sodium;
extern const char *const zip;
extern const char *const sqlite;
extern const char *const textcat;
extern const char *const pam;
extern const char *const xtst;
extern const char *const gio;

} // namespace SystemLibraries
