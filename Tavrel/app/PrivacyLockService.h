#pragma once

#include <QObject>

// The privacy lock as the menus and the main window read it. This base
// follows TavrelPrivacy's `locked` and offers no lock of its own (it is
// never `enabled`), so nothing can lock the user out before the lock's own
// implementation replaces it in AppServices.
class PrivacyLockService : public QObject {
    Q_OBJECT
public:
    PrivacyLockService();

    // The lock is switched on in the settings.
    virtual bool enabled() const { return false; }
    // The content is hidden behind the lock.
    virtual bool locked() const;
    // Locks at once; nothing while the lock is switched off.
    virtual void lock();

Q_SIGNALS:
    // `enabled` or `locked` may have changed.
    void changed();
};
