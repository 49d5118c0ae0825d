#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/updates/TavrelUpdateManifest.h"

#include <QString>

#include <optional>

// The Tavrel package as dpkg records it on this system, which may be newer
// than the copy running (a development copy, or an installation made while
// this one ran): an update is offered only when it is newer than both.
namespace TavrelInstalledPackage {

inline constexpr const char *queryProgram = "/usr/bin/dpkg-query";

// The installed version ("1.2.0-43"), nothing when the package is not
// installed or the query fails. Runs a child process under a deadline:
// never call it on the interface thread.
std::optional<QString> version(const QString &program, Cancellation::Token token);

// Whether `manifest` is newer than the installed "<version>-<build>", by the
// feed's own rule (a later build, a version not lower). A version that does
// not read as "<version>-<build>" compares by its version alone.
bool isNewer(const TavrelUpdateManifest &manifest, const QString &installed);

} // namespace TavrelInstalledPackage
