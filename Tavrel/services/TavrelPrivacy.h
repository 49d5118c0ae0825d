#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class OwnerAuthenticator;
class Preferences;
class SessionEvents;

// The application-wide privacy lock. While `locked`, every window hides its
// content behind the lock page until the owner of the session proves who
// they are. It locks at start when switched on, when the application has
// been left for the chosen delay, when the computer goes to sleep or the
// screen is locked, and on request. Switching it on or off and unlocking
// ask the owner first. Main thread only.
//
// The windows themselves are the widgets layer's business: it follows
// `lockEngaged` (masks titles, closes dialogs) and `lockedChanged`.
class TavrelPrivacy : public QObject {
    Q_OBJECT
public:
    struct Options {
        Preferences *preferences = nullptr;                // nullptr: Preferences::standard()
        std::shared_ptr<OwnerAuthenticator> authenticator; // nullptr: the shared one
        bool monitor = true;                               // follow the application's active state
    };

    explicit TavrelPrivacy(Options options, QObject *parent = nullptr);
    ~TavrelPrivacy() override;

    // Built on first use over the standard preferences and the installed
    // authenticator.
    static TavrelPrivacy &shared();
    // The authenticator the shared lock (and any lock given none) asks;
    // until one is installed every request is "unavailable".
    static void setSharedAuthenticator(std::shared_ptr<OwnerAuthenticator> authenticator);

    bool enabled() const { return m_enabled; }
    bool locked() const { return m_locked; }
    bool authenticating() const { return m_authenticating; }
    std::optional<QString> error() const { return m_error; }
    qint64 delay() const { return m_delay; }
    // Writes "privacyLockDelay" at once, as given.
    void setDelay(qint64 seconds);
    // When a pending leave-lock falls due (seconds since 2001), if any.
    std::optional<double> deadline() const { return m_deadline; }
    bool leaveTimerRunning() const { return m_timer.isActive(); }

    // Asks the owner, then switches the lock; false when nothing changed.
    QCoro::Task<bool> setEnabled(bool enabled);
    // Locks at once; a running authentication is dropped without a message.
    void lock();
    // Asks the owner, then unlocks; false when it stays locked.
    QCoro::Task<bool> unlock();

    // The application stopped / started being the active one. `now` in
    // seconds since 2001 (RecordDate).
    void didLeave(double now);
    void didLeave();
    void didReturn(double now);
    void didReturn();
    // Sleep or screen lock: locks when the lock is switched on.
    void systemLock();
    // Calls systemLock() as `events` report the computer going to sleep or
    // the screen being locked; nullptr stops following.
    void follow(SessionEvents *events);

    // Sets the state without any check (readers' tests, and the mirror of
    // an older caller).
    void setLocked(bool locked);

    // Shown to the user by the authentication dialog.
    static QString reason();
    static QString failedText();
    static QString unavailableText();

Q_SIGNALS:
    void lockedChanged();
    // `enabled`, `authenticating`, `error` or `delay` changed.
    void stateChanged();
    // lock() ran (also when already locked): windows give up focus, mask
    // their titles and dismiss their dialogs now.
    void lockEngaged();

private:
    QCoro::Task<bool> authenticate();
    void expire(double now);
    void clearDeadline();
    void setAuthenticating(bool authenticating);
    void setError(std::optional<QString> error);
    void applicationStateChanged(Qt::ApplicationState state);
    OwnerAuthenticator *authenticator() const;

    Preferences *m_preferences;
    std::shared_ptr<OwnerAuthenticator> m_authenticator;
    bool m_enabled = false;
    bool m_locked = false;
    bool m_authenticating = false;
    std::optional<QString> m_error;
    qint64 m_delay = 60;
    qint64 m_generation = 0;
    std::optional<double> m_deadline;
    QTimer m_timer;
    bool m_active = true;
    QList<QMetaObject::Connection> m_sessionConnections;
};
