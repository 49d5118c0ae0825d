/*
 * Answers questions about the running build from one set of values: the compiled-in ones, or a
 * replacement kept in a function-local static. The getters read through current() on each call, so
 * a replacement shows at once and lasts until setForTesting() is called with nothing.
 */
#include "Tavrel/library/BundleInfo.h"

#include <QCoreApplication>
#include <QDir>

#ifndef TAVREL_VERSION
// Used when the build defines no version; with both fallbacks in place versionDisplay() gives
// "0.0.0 (0)".
#define TAVREL_VERSION "0.0.0"
#endif
#ifndef TAVREL_BUILD_NUMBER
#define TAVREL_BUILD_NUMBER "0"
#endif

namespace {

std::optional<BundleInfo::Values> &overridden()
{
    static std::optional<BundleInfo::Values> values;
    return values;
}

BundleInfo::Values current()
{
    // A replacement counts as a whole: a version left empty in it stays empty and is not filled in
    // from built().
    return overridden() ? *overridden() : BundleInfo::built();
}

} // namespace

namespace BundleInfo {

Values built()
{
    return {QString::fromLatin1(shippedIdentifier), QStringLiteral(TAVREL_VERSION), QStringLiteral(TAVREL_BUILD_NUMBER),
            QString()};
}

QString identifier()
{
    return current().identifier;
}

QString version()
{
    return current().version;
}

QString buildNumber()
{
    return current().buildNumber;
}

QString versionDisplay()
{
    const Values values = current();
    return values.version + QStringLiteral(" (") + values.buildNumber + QLatin1Char(')');
}

QString packageVersion()
{
    const Values values = current();
    return values.version + QLatin1Char('-') + values.buildNumber;
}

bool isShippedIdentifier()
{
    return identifier() == QLatin1String(shippedIdentifier);
}

QString executable()
{
    const QString overriddenPath = current().executable;
    return overriddenPath.isEmpty() ? QCoreApplication::applicationFilePath() : overriddenPath;
}

bool isInstalledCopy()
{
    // The path comes from /proc/self/exe, links already resolved.
    return QDir::cleanPath(executable()) == QLatin1String(installedExecutable);
}

void setForTesting(std::optional<Values> values)
{
    overridden() = std::move(values);
}

} // namespace BundleInfo
