#pragma once

#include <QObject>

// The privacy lock as the menus and the main window read it: the shared
// TavrelPrivacy. Tests replace it with a lock in any state they set.
class PrivacyLockService : public QObject {
    Q_OBJECT
public:
    PrivacyLockService();

    // The lock is switched on in the settings.
    virtual bool enabled() const;
    // The content is hidden behind the lock.
    virtual bool locked() const;
    // Locks at once; nothing while the lock is switched off.
    virtual void lock();

Q_SIGNALS:
    // `enabled` or `locked` may have changed.
    void changed();
};
