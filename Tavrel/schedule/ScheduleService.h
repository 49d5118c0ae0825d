#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The per-user service that runs the scheduler worker while the application
// is closed: a long-running systemd user unit that starts this executable
// with "--scheduler" at login and restarts it when it ends. The calls are
// synchronous; each systemctl command has a deadline.
class ScheduleService {
public:
    static constexpr const char *unitName = "app.zefra.scheduler.service";

    // What the calls read of the process (the unit's place, the programs,
    // the deadline), copied by the thread that asks: work handed to another
    // thread then reads nothing that may change or go meanwhile.
    struct Settings {
        QString unitPath;
        QString systemctl;
        QString executable;
        QString installedLocation;
        std::chrono::milliseconds deadline{0};
        // Whose service addresses the unit carries.
        QProcessEnvironment environment;
    };
    static Settings settings();

    // $XDG_CONFIG_HOME/systemd/user/app.zefra.scheduler.service
    static QString unitPath();
    // Whether the unit file exists; asks the file system on every call. It
    // says nothing of whether the user's manager has the unit running.
    static bool installed();

    // What the user's manager says of the unit. It counts as running only
    // when active and running: a unit that cannot start spends its time in
    // "activating (auto-restart)".
    struct Status {
        enum class State { absent, running, notRunning };
        State state = State::absent;
        QString reason; // why it does not run, in our words; empty when unknown
        bool running() const { return state == State::running; }
    };
    // Asks the manager (`systemctl --user show`) when the unit file exists.
    // Waits on a child process: never on the interface thread. Cancelling
    // `token` ends the command and throws CancellationError.
    static Status status();
    static Status status(const Settings &settings, Cancellation::Token token = {});

    // Writes the unit and starts it. A unit that does not start is removed
    // again, so nothing stays installed. Throws BridgeError.
    static void enable();
    static void enableWith(const Settings &settings);
    // Stops the unit and removes its file; the file stays when the unit is
    // still active. Throws BridgeError.
    static void disable();
    static void disableWith(const Settings &settings);
    // In the installed copy of the application, points a unit written by
    // another copy at this executable. A start that got no service address
    // from its user (none of the variables set, as from the desktop's menu)
    // keeps the unit's. Throws BridgeError when the unit file cannot be
    // read.
    static void refreshInstalledLocation();

    // The unit file's text for `executable`; nothing for a path systemd
    // cannot be given. The worker gets the manager's environment, not ours:
    // the service addresses we run with (TAVREL_<SERVICE>_BASE_URL, https or
    // loopback only) are written into the unit as Environment= lines.
    static std::optional<QString> unitText(const QString &executable,
                                           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // The program and arguments of a unit's ExecStart; nothing when the text
    // has none or it cannot be parsed.
    static std::optional<QStringList> execStart(const QString &unitText);
    // The service addresses of `environment` (TAVREL_<SERVICE>_BASE_URL), as
    // "NAME=value" entries: what a program started by the worker for the
    // user must get to reach the services the worker reaches.
    static QStringList serviceAddresses(const QProcessEnvironment &environment);

    // Seams of the tests: the systemctl program, the running executable,
    // the installed location and the deadline of one command. Empty or zero
    // restores the default.
    static void setSystemctlPathForTesting(const QString &path);
    static void setExecutablePathForTesting(const QString &path);
    static void setInstalledLocationForTesting(const QString &path);
    static void setCommandDeadlineForTesting(std::chrono::milliseconds deadline);
};
