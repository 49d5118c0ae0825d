#include "Tavrel/platform/LinuxSessionPermissions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString a11yService = QStringLiteral("org.a11y.Bus");
const QString a11yPath = QStringLiteral("/org/a11y/bus");
const QString a11yStatus = QStringLiteral("org.a11y.Status");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The row refreshes every two seconds on the main thread: a silent bus must
// not freeze it for long.
constexpr int busTimeoutMs = 400;

SessionPermissions *&sharedOverride()
{
    static SessionPermissions *instance = nullptr;
    return instance;
}

bool readStatus(const QString &property)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(a11yService, a11yPath, propertiesInterface, QStringLiteral("Get"));
    call << a11yStatus << property;
    const QDBusMessage reply = bus.call(call, QDBus::Block, busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

struct SettingsTool {
    QString program;
    QStringList arguments;
};

std::optional<SettingsTool> settingsTool()
{
    const QList<SettingsTool> candidates{
        {QStringLiteral("gnome-control-center"), {QStringLiteral("universal-access")}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_access")}},
        {QStringLiteral("xfce4-accessibility-settings"), {}},
    };
    for (const SettingsTool &tool : candidates) {
        const QString path = QStandardPaths::findExecutable(tool.program);
        if (!path.isEmpty())
            return SettingsTool{path, tool.arguments};
    }
    return std::nullopt;
}

} // namespace

SessionPermissions &SessionPermissions::shared()
{
    if (SessionPermissions *instance = sharedOverride())
        return *instance;
    static LinuxSessionPermissions real;
    return real;
}

void SessionPermissions::setShared(SessionPermissions *permissions)
{
    sharedOverride() = permissions;
}

LinuxSessionPermissions::LinuxSessionPermissions(QProcessEnvironment environment)
    : m_environment(std::move(environment))
{}

SessionPermissions::DisplayServer LinuxSessionPermissions::displayServerOf(const QProcessEnvironment &environment)
{
    const QString type = environment.value(QStringLiteral("XDG_SESSION_TYPE")).toLower();
    if (type == QLatin1String("wayland"))
        return DisplayServer::wayland;
    if (type == QLatin1String("x11"))
        return environment.value(QStringLiteral("DISPLAY")).isEmpty() ? DisplayServer::none : DisplayServer::x11;
    // An X server inside a Wayland session (Xwayland) sees only its own
    // clients, so Wayland decides.
    if (!environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return DisplayServer::wayland;
    if (!environment.value(QStringLiteral("DISPLAY")).isEmpty())
        return DisplayServer::x11;
    return DisplayServer::none;
}

SessionPermissions::DisplayServer LinuxSessionPermissions::displayServer() const
{
    return displayServerOf(m_environment);
}

bool LinuxSessionPermissions::accessibilityEnabled() const
{
    return readStatus(QStringLiteral("IsEnabled")) || readStatus(QStringLiteral("ScreenReaderEnabled"));
}

bool LinuxSessionPermissions::screenCaptureAvailable() const
{
    return displayServer() == DisplayServer::x11;
}

bool LinuxSessionPermissions::syntheticInputAvailable() const
{
    return displayServer() == DisplayServer::x11;
}

bool LinuxSessionPermissions::requestAccessibility()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(a11yService, a11yPath, propertiesInterface, QStringLiteral("Set"));
    call << a11yStatus << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage reply = bus.call(call, QDBus::Block, busTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool LinuxSessionPermissions::openAccessibilitySettings()
{
    const auto tool = settingsTool();
    return tool && QProcess::startDetached(tool->program, tool->arguments);
}

bool LinuxSessionPermissions::canOpenAccessibilitySettings() const
{
    return settingsTool().has_value();
}
