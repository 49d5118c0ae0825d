#pragma once

#include <QString>

// The scheduled tasks' files, shared by the application, the scheduler
// worker and the action history.
class ScheduleRepository {
public:
    // The shared data folder ("Zefra" in the user's data folder).
    static QString root();
};
