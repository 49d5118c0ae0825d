#pragma once

#include "TavrelWidgets/ZefraTimelineEntry.h"
#include "Tavrel/usage/UsageCalendar.h"

#include <QList>

// The timeline both widgets share. Every call reads the snapshot anew and
// nothing is kept between calls.
namespace ZefraTimeline {

struct Timeline {
    QList<ZefraTimelineEntry> entries; // now, then the next midnight
    double reloadAfter = 0;            // the earlier of midnight + 60 s and now + 900 s
};

// Dated `now`, without snapshot; the file is not read.
ZefraTimelineEntry placeholder(double now);
// Dated `now`, with the stored snapshot.
ZefraTimelineEntry current(double now);
// Two entries with one reading of the snapshot: now, and the start of the
// next calendar day (a day added in the calendar, not 24 hours), which moves
// the widgets to the new day even when the application publishes nothing.
Timeline timeline(double now, const UsageCalendar &calendar = UsageCalendar());

} // namespace ZefraTimeline
