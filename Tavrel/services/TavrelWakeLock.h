#pragma once

#include "Tavrel/platform/SleepInhibitor.h"

#include <QSet>
#include <QString>

#include <memory>

// The process-wide wake lock: named owners come and go, and the computer is
// kept from idle sleep exactly while at least one owner holds it.
// Main thread only.
class TavrelWakeLock {
public:
    explicit TavrelWakeLock(std::unique_ptr<SleepInhibitor> inhibitor);
    ~TavrelWakeLock();
    TavrelWakeLock(const TavrelWakeLock &) = delete;
    TavrelWakeLock &operator=(const TavrelWakeLock &) = delete;

    // Created on first use, over logind.
    static TavrelWakeLock &shared();

    // True adds `owner`, false removes it; repeating a call changes nothing.
    void setActive(bool active, const QString &owner);

    bool isHeld() const { return !m_owners.isEmpty(); }
    const QSet<QString> &owners() const { return m_owners; }

private:
    std::unique_ptr<SleepInhibitor> m_inhibitor;
    QSet<QString> m_owners;
};
