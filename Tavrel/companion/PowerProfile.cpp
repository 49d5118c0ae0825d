/*
 * Follows the active power profile over D-Bus and reduces it to one flag. The first value comes
 * from an asynchronous read, later ones from change signals, and both go through
 * propertiesChanged, the one place that updates the flag and notifies. Until the first reply
 * arrives the flag is false.
 */
#include "Tavrel/companion/PowerProfile.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString powerService = QStringLiteral("net.hadess.PowerProfiles");
const QString powerPath = QStringLiteral("/net/hadess/PowerProfiles");

} // namespace

PowerProfile::PowerProfile(QDBusConnection system, QObject *parent) : QObject(parent), m_system(std::move(system))
{
    if (!m_system.isConnected())
        return;
    // Subscribing before the first read leaves no gap in which a change could go unnoticed.
    m_system.connect(powerService, powerPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), this,
                     SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    read();
}

void PowerProfile::read()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        powerService, powerPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << powerService << QStringLiteral("ActiveProfile");
    // The call does not block; it gives up after 10 seconds. The watcher is a child of this
    // object, so it goes with it.
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, 10'000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        // Deletion is deferred because the watcher is still emitting its signal.
        finished->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        // An error, such as a missing daemon, leaves the flag as it was.
        if (reply.isError())
            return;
        propertiesChanged(powerService, {{QStringLiteral("ActiveProfile"), reply.value().variant()}}, {});
    });
}

void PowerProfile::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                     const QStringList &invalidated)
{
    // The signal names the interface whose properties changed; others on the same path are
    // ignored.
    if (interface != powerService)
        return;
    // An invalidated property is announced without its new value, so it has to be fetched.
    if (invalidated.contains(QStringLiteral("ActiveProfile"))) {
        read();
        return;
    }
    const auto profile = changed.constFind(QStringLiteral("ActiveProfile"));
    if (profile == changed.constEnd())
        return;
    const bool saving = profile->toString() == QLatin1String("power-saver");
    // Only a change of the flag is announced: going from "balanced" to "performance" emits
    // nothing.
    if (saving == m_saving)
        return;
    m_saving = saving;
    Q_EMIT savingChanged();
}
