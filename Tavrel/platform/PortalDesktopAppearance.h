#pragma once

#include "Tavrel/platform/DesktopAppearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

// Reads the appearance settings from the freedesktop desktop portal
// (org.freedesktop.portal.Settings): "color-scheme" of
// "org.freedesktop.appearance", and "reduced-motion" of the same namespace or
// else "enable-animations" of "org.gnome.desktop.interface". The first reads
// are asynchronous so a slow or absent portal never holds up the start; until
// they answer, and without a portal, nothing is preferred.
class PortalDesktopAppearance : public DesktopAppearance {
    Q_OBJECT
public:
    explicit PortalDesktopAppearance(QDBusConnection connection = QDBusConnection::sessionBus(),
                                     QObject *parent = nullptr);

    DesktopColorScheme colorScheme() const override { return m_scheme; }
    std::optional<bool> animationsEnabled() const override;

    // True once every first read has answered (or failed).
    bool settled() const { return m_pending == 0; }

    static DesktopColorScheme schemeFromPortalValue(uint value);

private Q_SLOTS:
    void settingChanged(const QDBusMessage &message);

private:
    void read(const QString &ns, const QString &key);
    void apply(const QString &ns, const QString &key, const QVariant &value);

    QDBusConnection m_connection;
    DesktopColorScheme m_scheme = DesktopColorScheme::noPreference;
    std::optional<bool> m_reducedMotion;
    std::optional<bool> m_gnomeAnimations;
    int m_pending = 0;
};
