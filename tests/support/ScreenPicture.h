#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <optional>

// A picture of a desktop session's whole screen through its Screenshot
// portal, as an application the user allowed to take one: the permission is
// written into the session's permission store first, so that no dialog asks.
// The file the portal writes is read and removed. Blocking, with the event
// loop turning while it waits: for tests only.
class ScreenPicture : public QObject {
    Q_OBJECT
public:
    static std::optional<QImage> take(QString *failure, QDBusConnection bus = QDBusConnection::sessionBus());

public Q_SLOTS:
    void response(uint code, const QVariantMap &results);

private:
    explicit ScreenPicture(QDBusConnection bus) : m_bus(std::move(bus)) {}
    std::optional<QImage> run(QString *failure);

    QDBusConnection m_bus;
    std::optional<uint> m_code;
    QVariantMap m_results;
};
