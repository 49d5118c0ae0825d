/*
 * Points the process environment at folders inside a temporary one and puts the old values back on
 * destruction. The constructor saves the variables before it overwrites them, and both ends reset
 * the standard preferences last, once the environment holds its new values.
 */
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/Preferences.h"

#include <QDir>

#include <optional>

namespace {

const char *const variables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"};

} // namespace

TempXdg::TempXdg()
{
    // An unset variable is saved as no value, apart from one set to an empty string, so that the
    // destructor unsets it again.
    for (const char *name : variables) {
        m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    }
    const QString base = m_dir.path();
    const QStringList folders{QStringLiteral("data"), QStringLiteral("config"), QStringLiteral("cache"),
                              QStringLiteral("runtime"), QStringLiteral("home")};
    for (const QString &folder : folders)
        QDir().mkpath(base + QLatin1Char('/') + folder);
    // Mode 0700, as the XDG specification asks of a runtime folder.
    QFile::setPermissions(base + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_DATA_HOME", QFile::encodeName(base + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(base + QStringLiteral("/cache")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/runtime")));
    qputenv("HOME", QFile::encodeName(base + QStringLiteral("/home")));
    Preferences::resetStandard();
}

TempXdg::~TempXdg()
{
    for (const auto &[name, value] : m_saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
    Preferences::resetStandard();
}
