/*
 * Turns the XDG environment variables into cleaned paths, reading them again on each call. An
 * empty or relative value gives way to a folder under the home folder, or to one in /tmp for the
 * runtime folder.
 */
#include "Tavrel/platform/DataPaths.h"

#include <QDir>

#include <unistd.h>

namespace {

QString fromEnvironment(const char *name, const QString &fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(name);
    // The XDG rules ignore relative paths.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(DataPaths::home() + QLatin1Char('/') + fallbackUnderHome);
}

} // namespace

namespace DataPaths {

QString home()
{
    // HOME comes before Qt's own lookup, so changing it also moves each fallback built on it.
    const QString value = qEnvironmentVariable("HOME");
    return value.isEmpty() ? QDir::homePath() : QDir::cleanPath(value);
}

QString applicationSupport()
{
    return fromEnvironment("XDG_DATA_HOME", QStringLiteral(".local/share"));
}

QString dataFolder()
{
    return applicationSupport() + QStringLiteral("/Zefra");
}

QString configHome()
{
    return fromEnvironment("XDG_CONFIG_HOME", QStringLiteral(".config"));
}

QString configFolder()
{
    return configHome() + QStringLiteral("/Zefra");
}

QString cacheFolder()
{
    return fromEnvironment("XDG_CACHE_HOME", QStringLiteral(".cache")) + QStringLiteral("/Zefra");
}

QString runtimeFolder()
{
    const QString value = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    // The user id keeps the fallbacks of two users apart: id 1000 gets /tmp/tavrel-1000. Only the
    // path is built, no folder.
    return QStringLiteral("/tmp/tavrel-%1").arg(::getuid());
}

} // namespace DataPaths
