#pragma once

#include <QString>

#include <optional>

// What the running build says about itself: its identifier, its version
// (three numbers, from the CMake project) and its build number (a CMake
// value). The shipped-build guards, the diagnostics and the Codex client
// read it here and nowhere else. Tests may replace any field.
namespace BundleInfo {

struct Values {
    QString identifier;
    QString version;
    QString buildNumber;
    // Empty: the program actually running.
    QString executable;
};

// "app.zefra.local" in every build of ours.
QString identifier();
// "1.0.0".
QString version();
// "1" unless the build sets TAVREL_BUILD_NUMBER.
QString buildNumber();
// "1.0.0 (1)".
QString versionDisplay();
// The package version the Debian package carries: "<version>-<build>".
QString packageVersion();

// The identifier a shipped build carries.
inline constexpr const char *shippedIdentifier = "app.zefra.local";
// Whether this build carries the shipped identifier. A copy started from
// the build tree carries it too: the reset and the welcome window use it.
bool isShippedIdentifier();

// Where the installed package puts the program.
inline constexpr const char *installedExecutable = "/usr/bin/tavrel";
// The running program's path.
QString executable();
// Whether the running program is the one the Debian package installed,
// not a copy run from elsewhere. Only automatic update checks ask: a
// development copy must not start them by itself.
bool isInstalledCopy();

// The compiled-in values.
Values built();
// Replaces the values until called again with nothing (tests).
void setForTesting(std::optional<Values> values);

} // namespace BundleInfo
