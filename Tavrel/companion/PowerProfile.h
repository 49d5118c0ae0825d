#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

// Whether power-profiles-daemon runs the "power-saver" profile, followed by
// its property changes on the system bus, never polled. False where the
// daemon or the bus is missing.
class PowerProfile : public QObject {
    Q_OBJECT
public:
    explicit PowerProfile(QDBusConnection system, QObject *parent = nullptr);

    bool saving() const { return m_saving; }

Q_SIGNALS:
    void savingChanged();

private Q_SLOTS:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void read();

    QDBusConnection m_system;
    bool m_saving = false;
};
