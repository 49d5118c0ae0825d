/*
 * Gathers the reasons to stay awake, named owners in a set and dated remote holds in a hash, and
 * turns them into one begin() and one end() on the inhibitor. Changes to either collection lead to
 * reconcile(), which acts only on the step between no reason and some. A single-shot timer is set
 * for the earliest remote date; when it fires, prune() drops what is due and the timer is set for
 * the next.
 */
#include "Tavrel/services/TavrelWakeLock.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/LogindSleepInhibitor.h"

#include <algorithm>
#include <cmath>

TavrelWakeLock::TavrelWakeLock(std::unique_ptr<SleepInhibitor> inhibitor, QObject *parent)
    : QObject(parent), m_inhibitor(std::move(inhibitor))
{
    m_expiry.setSingleShot(true);
    connect(&m_expiry, &QTimer::timeout, this, [this] {
        prune(RecordDate::now());
        scheduleExpiry();
    });
}

TavrelWakeLock::~TavrelWakeLock()
{
    if (m_holding && m_inhibitor)
        m_inhibitor->end();
}

TavrelWakeLock &TavrelWakeLock::shared()
{
    static TavrelWakeLock *instance = new TavrelWakeLock(std::make_unique<LogindSleepInhibitor>());
    return *instance;
}

void TavrelWakeLock::setActive(bool active, const QString &owner)
{
    if (active)
        m_owners.insert(owner);
    else
        m_owners.remove(owner);
    reconcile();
}

void TavrelWakeLock::renewRemote(const QUuid &identifier, double until)
{
    renewRemote(identifier, until, RecordDate::now());
}

void TavrelWakeLock::renewRemote(const QUuid &identifier, double until, double now)
{
    // Written as a negation so that a NaN date also ends the hold.
    if (!(until > now)) {
        endRemote(identifier);
        return;
    }
    // With now 1000 and until 5000 the hold lasts to 1120. A renewal replaces the earlier date, so
    // it can also shorten a hold.
    m_remote.insert(identifier, std::min(until, now + longestRemoteHold));
    prune(now);
    scheduleExpiry();
}

void TavrelWakeLock::endRemote(const QUuid &identifier)
{
    m_remote.remove(identifier);
    reconcile();
    scheduleExpiry();
}

void TavrelWakeLock::stopAll()
{
    m_expiry.stop();
    m_owners.clear();
    m_remote.clear();
    reconcile();
}

void TavrelWakeLock::reconcile()
{
    const bool hold = !m_owners.isEmpty() || !m_remote.isEmpty();
    if (hold && !m_holding) {
        m_holding = true;
        if (m_inhibitor)
            m_inhibitor->begin();
    } else if (!hold && m_holding) {
        m_holding = false;
        if (m_inhibitor)
            m_inhibitor->end();
    }
    if (m_active != hold) {
        m_active = hold;
        Q_EMIT activeChanged(hold);
    }
}

void TavrelWakeLock::prune(double now)
{
    for (auto it = m_remote.begin(); it != m_remote.end();) {
        if (it.value() > now)
            ++it;
        else
            it = m_remote.erase(it);
    }
    reconcile();
}

void TavrelWakeLock::scheduleExpiry()
{
    m_expiry.stop();
    if (m_remote.isEmpty())
        return;
    const double earliest = *std::min_element(m_remote.cbegin(), m_remote.cend());
    // Rounding up avoids setting the timer short of the date: 1.2345 s becomes 1235 ms. A date
    // already past still waits 10 ms.
    const double wait = std::max(0.01, earliest - RecordDate::now());
    m_expiry.start(std::chrono::milliseconds(qint64(std::ceil(wait * 1000))));
}
