#pragma once

#include "Tavrel/platform/SessionEvents.h"

#include <QDBusConnection>
#include <QString>
#include <QVariantMap>

// Session events from logind on the system bus: the manager's
// PrepareForSleep for sleep and wake, and this session's Active and
// LockedHint properties with its Lock and Unlock signals; on the session bus,
// the screen saver's ActiveChanged also counts as a lock. The session is
// found asynchronously (GetSessionByPID, then GetSession("auto")); until it
// answers the session reads as active and unlocked. No bus, no logind: no
// events, nothing blocks.
class LogindSessionEvents : public SessionEvents {
    Q_OBJECT
public:
    explicit LogindSessionEvents(QDBusConnection system = QDBusConnection::systemBus(),
                                 QDBusConnection session = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // The logind object path of this session, once found (tests).
    QString sessionPath() const { return m_sessionPath; }

Q_SIGNALS:
    // The session was found and its state read (or logind did not answer).
    void ready();

private Q_SLOTS:
    void prepareForSleep(bool sleeping);
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void sessionLocked();
    void sessionUnlocked();
    void screenSaverChanged(bool active);

private:
    void findSession(const QString &method, const QVariant &argument, bool lastAttempt);
    void watchSession(const QString &path);
    void readSessionState();
    void updateLocked();

    QDBusConnection m_system;
    QDBusConnection m_session;
    QString m_sessionPath;
    bool m_lockedHint = false;
    bool m_screenSaver = false;
};
