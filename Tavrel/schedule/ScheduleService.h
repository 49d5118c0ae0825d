#pragma once

#include <QString>

// The per-user service that runs the scheduler worker while the application
// is closed: a systemd user unit.
class ScheduleService {
public:
    static constexpr const char *unitName = "app.zefra.scheduler.service";

    // $XDG_CONFIG_HOME/systemd/user/app.zefra.scheduler.service
    static QString unitPath();
    // Whether the unit file exists; asks the file system on every call.
    static bool installed();
};
