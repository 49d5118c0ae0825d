#pragma once

#include "Tavrel/computer/ComputerPermissionMode.h"

#include <QObject>

#include <QCoroTask>

class Preferences;

// The permission mode of this computer, kept under the preference
// "computerPermissionMode". Main thread only.
class ComputerPermissions : public QObject {
    Q_OBJECT
public:
    // Reads the stored mode once; anything but the three raw values
    // (letter case included) reads as confirmChanges.
    explicit ComputerPermissions(Preferences *preferences = nullptr, QObject *parent = nullptr);

    static ComputerPermissions &shared();
    // Drops the process-wide holder so the next shared() reads the current
    // preferences again (tests change them).
    static void resetShared();

    ComputerPermissionMode mode() const { return m_mode; }

    // Stores the mode. Full access is switched on only after the user
    // confirms it in the approval dialog; otherwise nothing changes.
    QCoro::Task<void> choose(ComputerPermissionMode mode);

Q_SIGNALS:
    void modeChanged();

private:
    void store(ComputerPermissionMode mode);

    Preferences *m_preferences;
    ComputerPermissionMode m_mode = ComputerPermissionMode::confirmChanges;
};
