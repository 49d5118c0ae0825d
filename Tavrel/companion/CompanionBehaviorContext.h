#pragma once

#include <QString>

// What one suggestion request tells the local model.
struct CompanionBehaviorContext {
    int idleSeconds = 0; // whole seconds since the user last dealt with the companion
    int hour = 0;        // 0 to 23, local time
    QString language;    // the interface language code
    QString notes;       // the memory notes, empty while memory is off
};
