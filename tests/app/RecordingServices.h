/*
 * Lets app tests run without the real services: constructing a RecordingServices fills the shared
 * AppServices slots with doubles that turn calls into short text entries. All entries land in one
 * log, so calls to different services can be compared as a single ordered list. The scheduler
 * double can also be told to fail, and the privacy lock writes no entries but holds a state the
 * test drives. The slots own the doubles, while every recording double refers back to the log, so
 * the log has to outlive them.
 */
#pragma once

#include "Tavrel/host/AppServices.h"
#include "Tavrel/platform/BridgeError.h"

#include <QMutex>
#include <QStringList>

#include <memory>
#include <optional>

// Service doubles that write what is asked of them into one shared log, so
// a test can check the order of the start-up wiring and of the termination.
// The scheduler's refresh writes from a worker thread.
class ServiceLog {
public:
    void append(const QString &entry)
    {
        const QMutexLocker lock(&m_mutex);
        m_entries.append(entry);
    }
    // Returns a snapshot taken under the lock, so the caller can walk it while another thread goes
    // on appending.
    QStringList entries() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_entries;
    }
    void clear()
    {
        const QMutexLocker lock(&m_mutex);
        m_entries.clear();
    }

private:
    // Mutable so that the const entries() can lock it too.
    mutable QMutex m_mutex;
    QStringList m_entries;
};

class RecordingCompanion : public CompanionService {
public:
    explicit RecordingCompanion(ServiceLog &log) : m_log(log) {}
    void attach(AssistantStore *) override { m_log.append(QStringLiteral("companion.attach")); }
    void stop() override { m_log.append(QStringLiteral("companion.stop")); }

private:
    ServiceLog &m_log;
};

class RecordingQuickAccess : public QuickAccessService {
public:
    explicit RecordingQuickAccess(ServiceLog &log) : m_log(log) {}
    void attach(AssistantStore *) override { m_log.append(QStringLiteral("quickAccess.attach")); }
    void stop() override { m_log.append(QStringLiteral("quickAccess.stop")); }
    void show() override { m_log.append(QStringLiteral("quickAccess.show")); }
    void showFromLink(const QString &token) override
    {
        // The token follows one space, so the token "abc" is logged as "quickAccess.showFromLink
        // abc".
        m_log.append(QStringLiteral("quickAccess.showFromLink ") + token);
    }

private:
    ServiceLog &m_log;
};

class RecordingUpdates : public UpdatesService {
public:
    explicit RecordingUpdates(ServiceLog &log) : m_log(log) {}
    void start() override { m_log.append(QStringLiteral("updates.start")); }
    void stop() override { m_log.append(QStringLiteral("updates.stop")); }
    void show(AssistantStore *, bool checkNow) override
    {
        m_log.append(checkNow ? QStringLiteral("updates.show.checkNow") : QStringLiteral("updates.show"));
    }

private:
    ServiceLog &m_log;
};

class RecordingOnboarding : public OnboardingService {
public:
    explicit RecordingOnboarding(ServiceLog &log) : m_log(log) {}
    void presentIfNeeded(AssistantStore *) override { m_log.append(QStringLiteral("onboarding")); }

private:
    ServiceLog &m_log;
};

class RecordingSync : public SyncService {
public:
    explicit RecordingSync(ServiceLog &log) : m_log(log) {}
    void attach(AssistantStore *) override { m_log.append(QStringLiteral("sync.attach")); }

private:
    ServiceLog &m_log;
};

class RecordingScheduler : public SchedulerService {
public:
    explicit RecordingScheduler(ServiceLog &log) : m_log(log) {}
    void refreshInstalledLocation() override
    {
        // Logged before the throw, so a refresh that fails still shows up in the order.
        m_log.append(QStringLiteral("scheduler.refresh"));
        if (failure)
            throw BridgeError(*failure);
    }
    // Empty means the refresh succeeds; a value is thrown as a BridgeError on each refresh until
    // cleared. No mutex covers this field, so set it before the refresh can start.
    std::optional<QString> failure;

private:
    ServiceLog &m_log;
};

// The privacy lock in any state a test sets.
class ScriptedPrivacyLock : public PrivacyLockService {
public:
    bool enabled() const override { return m_enabled; }
    bool locked() const override { return m_locked; }
    void lock() override
    {
        // Without the feature enabled, a lock request changes nothing and emits nothing.
        if (m_enabled)
            set(m_enabled, true);
    }
    // Stores both values before emitting, so a slot that reads enabled() and locked() sees the new
    // pair. The signal goes out even when nothing changed.
    void set(bool enabled, bool locked)
    {
        m_enabled = enabled;
        m_locked = locked;
        Q_EMIT changed();
    }

private:
    bool m_enabled = false;
    bool m_locked = false;
};

// Installs recording doubles in every slot for the life of the object.
struct RecordingServices {
    ServiceLog log;
    // Borrowed pointers into the slots, valid only while AppServices still holds these doubles.
    RecordingScheduler *scheduler = nullptr;
    ScriptedPrivacyLock *privacy = nullptr;

    RecordingServices()
    {
        AppServices &services = AppServices::shared();
        services.companion = std::make_unique<RecordingCompanion>(log);
        services.quickAccess = std::make_unique<RecordingQuickAccess>(log);
        services.updates = std::make_unique<RecordingUpdates>(log);
        services.onboarding = std::make_unique<RecordingOnboarding>(log);
        services.sync = std::make_unique<RecordingSync>(log);
        auto recordingScheduler = std::make_unique<RecordingScheduler>(log);
        // Taken before the move, which leaves the local pointer null.
        scheduler = recordingScheduler.get();
        services.scheduler = std::move(recordingScheduler);
        auto scriptedPrivacy = std::make_unique<ScriptedPrivacyLock>();
        privacy = scriptedPrivacy.get();
        services.privacy = std::move(scriptedPrivacy);
        // Captures this object's address, so it must stay where it was built.
        services.stopWakeLocks = [this] { log.append(QStringLiteral("wakeLocks.stop")); };
    }
    // The body runs before the members are destroyed, so the log still exists during the reset.
    ~RecordingServices() { AppServices::shared().reset(); }
};
