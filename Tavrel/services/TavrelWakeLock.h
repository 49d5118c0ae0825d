#pragma once

#include "Tavrel/platform/SleepInhibitor.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <memory>

// The process-wide wake lock: named owners come and go, and so do remote
// holds that expire by themselves; the computer is kept from idle sleep
// exactly while at least one of them exists (one system hold, begun for the
// first and ended after the last). Main thread only.
class TavrelWakeLock : public QObject {
    Q_OBJECT
public:
    explicit TavrelWakeLock(std::unique_ptr<SleepInhibitor> inhibitor, QObject *parent = nullptr);
    ~TavrelWakeLock() override;

    // Created on first use, over logind.
    static TavrelWakeLock &shared();

    // True adds `owner`, false removes it; repeating a call changes nothing.
    void setActive(bool active, const QString &owner);
    // Holds for `identifier` until `until` (seconds since 2001), but never
    // more than 120 seconds past `now`; a date not after `now` ends the hold.
    void renewRemote(const QUuid &identifier, double until, double now);
    void renewRemote(const QUuid &identifier, double until);
    void endRemote(const QUuid &identifier);
    // Drops every owner and remote hold and ends the system hold.
    void stopAll();

    bool active() const { return m_active; }
    bool isHeld() const { return m_active; }
    const QSet<QString> &owners() const { return m_owners; }
    const QHash<QUuid, double> &remoteHolds() const { return m_remote; }

    static constexpr double longestRemoteHold = 120;

Q_SIGNALS:
    void activeChanged(bool active);

private:
    void reconcile();
    void prune(double now);
    void scheduleExpiry();

    std::unique_ptr<SleepInhibitor> m_inhibitor;
    QSet<QString> m_owners;
    QHash<QUuid, double> m_remote;
    QTimer m_expiry;
    bool m_holding = false;
    bool m_active = false;
};
