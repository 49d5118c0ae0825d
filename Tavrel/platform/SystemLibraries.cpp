#include "Tavrel/platform/SystemLibraries.h"

// Set for this file alone by the build, from the libraries it found.
namespace SystemLibraries {

const char *const secret = TAVREL_SONAME_SECRET;
const char *const sodium = TAVREL_SONAME_SODIUM;
const char *const zip = TAVREL_SONAME_ZIP;
const char *const sqlite = TAVREL_SONAME_SQLITE;
const char *const textcat = TAVREL_SONAME_TEXTCAT;
const char *const pam = TAVREL_SONAME_PAM;
const char *const xtst = TAVREL_SONAME_XTST;
const char *const gio = TAVREL_SONAME_GIO;

} // namespace SystemLibraries
