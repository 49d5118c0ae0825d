#pragma once

#include "Tavrel/mac/MacPermissionMode.h"

#include <QObject>

#include <QCoroTask>

class Preferences;

// The permission mode of this computer, kept under the preference
// "macPermissionMode". Main thread only.
class MacPermissions : public QObject {
    Q_OBJECT
public:
    // Reads the stored mode once; anything but the three raw values
    // (letter case included) reads as confirmChanges.
    explicit MacPermissions(Preferences *preferences = nullptr, QObject *parent = nullptr);

    static MacPermissions &shared();
    // Drops the process-wide holder so the next shared() reads the current
    // preferences again (tests change them).
    static void resetShared();

    MacPermissionMode mode() const { return m_mode; }

    // Stores the mode. Full access is switched on only after the user
    // confirms it in the approval dialog; otherwise nothing changes.
    QCoro::Task<void> choose(MacPermissionMode mode);

Q_SIGNALS:
    void modeChanged();

private:
    void store(MacPermissionMode mode);

    Preferences *m_preferences;
    MacPermissionMode m_mode = MacPermissionMode::confirmChanges;
};
