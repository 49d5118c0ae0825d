#pragma once

#include <QString>

// The version of the running Debian system, as numbers joined by dots.
namespace SystemVersion {

// "/etc/debian_version" when it holds a numeric version ("12.7"), otherwise
// VERSION_ID of "/etc/os-release" (a testing system says "trixie/sid"
// there); "0" when neither gives one. The paths are parameters for tests.
QString current(const QString &debianVersionPath = QStringLiteral("/etc/debian_version"),
                const QString &osReleasePath = QStringLiteral("/etc/os-release"));

} // namespace SystemVersion
