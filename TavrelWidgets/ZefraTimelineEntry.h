#pragma once

#include "Tavrel/usage/ZefraWidgetSnapshot.h"

#include <optional>

// One moment of a widget's timeline: the views compute today and the seven
// days from `date`, never from the clock. No snapshot in the placeholder and
// whenever reading the file failed.
struct ZefraTimelineEntry {
    double date = 0; // seconds since 2001
    std::optional<ZefraWidgetSnapshot> snapshot;
};
