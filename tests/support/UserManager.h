#pragma once

#include "tests/support/HeldProcess.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// A real systemd user manager of the test's own, for the life of the object.
// systemd --user refuses to start unless /run/systemd/system exists, which it
// does not where systemd is not PID 1: the manager runs in a private mount
// namespace with a tmpfs on /run/systemd, in cgroups named for this one
// manager, with the test's HOME, XDG folders and runtime folder and a
// session bus in that runtime folder. The manager is asked to exit when the
// object goes (killed by pid after a deadline) and its cgroups are removed,
// also when the test fails.
//
// Where unshare or the cgroups are refused (no root, a read-only cgroup
// tree), skipReason() says why and the test skips; with
// TAVREL_REQUIRE_USER_MANAGER=1 in the environment (CI sets it) it fails
// instead: see TAVREL_NEED_USER_MANAGER.
class UserManager {
public:
    // Takes HOME, the XDG folders and DISPLAY from this process's
    // environment; XDG_RUNTIME_DIR must be a folder of the test's own.
    UserManager();
    ~UserManager();
    UserManager(const UserManager &) = delete;
    UserManager &operator=(const UserManager &) = delete;

    bool running() const { return m_pid > 0; }
    // Why the manager could not be started; empty when it runs.
    QString failure() const { return m_failure; }
    // True when the failure is the machine refusing namespaces or cgroups.
    bool refused() const { return m_refused; }
    static bool required();

    pid_t pid() const { return m_pid; }
    QString runtimeFolder() const { return m_runtime; }
    // "unix:path=<runtime>/bus", served by the manager's dbus.socket.
    QString busAddress() const;
    // The environment every program of the test runs with (also the one the
    // manager got): HOME, XDG_*, the buses, DISPLAY when set, PATH.
    QProcessEnvironment environment() const { return m_environment; }

    struct Result {
        int exitCode = -1;
        QByteArray output; // standard output and error
    };
    // Runs `command` (absolute program path first) inside the manager's
    // mount namespace with environment() plus `extra` ("NAME=value").
    Result run(const QStringList &command, const QStringList &extra = {}) const;
    // `systemctl --user show -p <property> --value <unit>`.
    QString property(const QString &unit, const QString &property) const;
    // Waits until `property` of `unit` reads `value`: the manager is asked
    // again as its units change, up to `deadlineMs`.
    bool waitForProperty(const QString &unit, const QString &property, const QString &value,
                         int deadlineMs = 60000) const;

    // Asks the manager to exit, waits for it (kills it after a deadline) and
    // removes its cgroups depth-first. False, with failure() saying what,
    // when something was left (a process in a cgroup, a cgroup that could not
    // go). Runs from the destructor when the test did not call it.
    bool stop();

private:
    void start();
    bool makeCgroups();
    QStringList leftoverProcesses() const;

    QProcessEnvironment m_environment;
    QString m_runtime;
    QStringList m_cgroups; // created, in creation order
    pid_t m_spawned = -1; // our child: the process that became the manager
    pid_t m_pid = -1;
    HeldProcess m_manager; // m_pid, for signals that cannot reach another process
    QString m_failure;
    bool m_refused = false;
    bool m_stopped = false;
};

// At the top of a test: skips (or fails when the manager is required) when
// the manager could not start.
#define TAVREL_NEED_USER_MANAGER(manager)                                                                          \
    do {                                                                                                           \
        if (!(manager).running()) {                                                                                \
            if ((manager).refused() && !UserManager::required())                                                   \
                QSKIP(qPrintable(QStringLiteral("No systemd user manager here: ") + (manager).failure()));         \
            QFAIL(qPrintable(QStringLiteral("The systemd user manager did not start: ") + (manager).failure()));   \
        }                                                                                                          \
    } while (false)
