/*
 * Pairs readings of the snapshot with the dates at which the widgets should show them.
 */
#include "TavrelWidgets/ZefraTimeline.h"

#include <algorithm>

namespace ZefraTimeline {

ZefraTimelineEntry placeholder(double now)
{
    return {now, std::nullopt};
}

ZefraTimelineEntry current(double now)
{
    return {now, ZefraWidgetSnapshot::load()};
}

Timeline timeline(double now, const UsageCalendar &calendar)
{
    const std::optional<ZefraWidgetSnapshot> snapshot = ZefraWidgetSnapshot::load();
    const double today = calendar.startOfDay(now);
    const double nextMidnight = calendar.addingDays(today, 1).value_or(today + 86400);
    Timeline result;
    result.entries = {{now, snapshot}, {nextMidnight, snapshot}};
    // At noon the reload is due at 12:15. At 23:50, now + 900 would be 00:05, so midnight + 60
    // wins and it is due at 00:01.
    result.reloadAfter = std::min(nextMidnight + 60, now + 900);
    return result;
}

} // namespace ZefraTimeline
