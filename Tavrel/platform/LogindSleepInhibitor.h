#pragma once

#include "Tavrel/platform/SleepInhibitor.h"

#include <QObject>
#include <QString>

// logind's inhibitor lock: Manager.Inhibit("idle:sleep", …, "block") on the
// system bus hands back a file descriptor; the hold lasts until it is closed.
// The call is asynchronous so that a slow bus never freezes the window.
class LogindSleepInhibitor : public QObject, public SleepInhibitor {
    Q_OBJECT
public:
    explicit LogindSleepInhibitor(QObject *parent = nullptr);
    ~LogindSleepInhibitor() override;

    void begin() override;
    void end() override;

    // Whether logind's descriptor is held now (for tests and diagnostics).
    bool holds() const { return m_fd >= 0; }

Q_SIGNALS:
    // A begin() call got its answer from logind (held or refused).
    void settled();

private:
    void request();
    void release();

    int m_fd = -1;
    bool m_wanted = false;
    bool m_pending = false;
    bool m_warned = false;
};
