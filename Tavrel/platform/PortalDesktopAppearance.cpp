/*
 * Keeps the desktop's colour scheme and animation preference up to date from the settings portal.
 * The constructor subscribes to changes and then starts three asynchronous reads; their replies
 * and the later signals both go through apply(), which unwraps the value and stores it. changed()
 * tells receivers to query again, and animationsEnabled() works out its answer from two stored
 * settings on each call.
 */
#include "Tavrel/platform/PortalDesktopAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString gnomeInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString reducedMotionKey = QStringLiteral("reduced-motion");
const QString animationsKey = QStringLiteral("enable-animations");
constexpr int readTimeoutMs = 2000;

// The deprecated Read method wraps the value in one more variant than
// ReadOne; unwrapping every level accepts both.
QVariant unwrap(QVariant value)
{
    // A value read as variant(variant(1)) takes two passes to become 1. The limit of four bounds
    // the work on an oddly nested reply.
    for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<uint> unsignedValue(const QVariant &value)
{
    // A value that isn't a number gives nothing, and apply() then keeps the setting it had.
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

} // namespace

DesktopAppearance &DesktopAppearance::system()
{
    static PortalDesktopAppearance *instance = new PortalDesktopAppearance();
    return *instance;
}

PortalDesktopAppearance::PortalDesktopAppearance(QDBusConnection connection, QObject *parent)
    : DesktopAppearance(parent), m_connection(std::move(connection))
{
    // Without a bus no read is started, so settled() is true at once and the defaults stay.
    if (!m_connection.isConnected())
        return;
    // Subscribing before the reads means a change made while they are under way is still reported.
    // The slot is found by its text, so renaming settingChanged() would break this only at run
    // time.
    m_connection.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                         SLOT(settingChanged(QDBusMessage)));
    read(appearanceNamespace, colorSchemeKey);
    read(appearanceNamespace, reducedMotionKey);
    read(gnomeInterfaceNamespace, animationsKey);
}

std::optional<bool> PortalDesktopAppearance::animationsEnabled() const
{
    // The portal's own setting wins whenever it is known: a reduced-motion of 0 with GNOME
    // animations off still gives true. With neither known the result is empty.
    if (m_reducedMotion)
        return !*m_reducedMotion;
    return m_gnomeAnimations;
}

DesktopColorScheme PortalDesktopAppearance::schemeFromPortalValue(uint value)
{
    switch (value) {
    case 1:
        return DesktopColorScheme::dark;
    case 2:
        return DesktopColorScheme::light;
    default:
        return DesktopColorScheme::noPreference;
    }
}

void PortalDesktopAppearance::read(const QString &ns, const QString &key)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    message << ns << key;
    // Counted before the call goes out; the constructor's three reads bring it to 3, and each
    // reply or failure takes one off.
    ++m_pending;
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(message, readTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        // Lowered before changed() is emitted, so a receiver that asks settled() during the last
        // signal gets true.
        --m_pending;
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // A failure is announced only when it is the last outstanding read: no value changed, but
        // receivers may be waiting for settled().
        if (reply.isError()) {
            // An unknown key or no portal: the setting simply has no value.
            if (m_pending == 0)
                Q_EMIT changed();
            return;
        }
        apply(ns, key, reply.argumentAt(0));
        Q_EMIT changed();
    });
}

void PortalDesktopAppearance::apply(const QString &ns, const QString &key, const QVariant &raw)
{
    const QVariant value = unwrap(raw);
    if (ns == appearanceNamespace && key == colorSchemeKey) {
        if (const auto number = unsignedValue(value))
            m_scheme = schemeFromPortalValue(*number);
    } else if (ns == appearanceNamespace && key == reducedMotionKey) {
        if (const auto number = unsignedValue(value))
            m_reducedMotion = *number == 1;
    } else if (ns == gnomeInterfaceNamespace && key == animationsKey) {
        // The type is checked because toBool() would also accept other types, turning most
        // non-empty strings into true.
        if (value.metaType() == QMetaType::fromType<bool>())
            m_gnomeAnimations = value.toBool();
    }
}

void PortalDesktopAppearance::settingChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    // The signal carries the namespace, the key and the new value; any other shape is ignored.
    if (arguments.size() != 3)
        return;
    const QString ns = arguments[0].toString();
    const QString key = arguments[1].toString();
    const QVariant value = arguments[2];
    // The resulting preferences are compared, not the raw settings. A GNOME animation change that
    // reduced-motion overrides is stored but not announced.
    const DesktopColorScheme scheme = m_scheme;
    const std::optional<bool> animations = animationsEnabled();
    apply(ns, key, value);
    if (scheme != m_scheme || animations != animationsEnabled())
        Q_EMIT changed();
}
