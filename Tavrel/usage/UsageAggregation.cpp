/*
 * Counts usage events into calendar days and folds those days into longer intervals. days() first
 * lays out one window and one result row per day, empty days included, then finds each event's
 * window by binary search. buckets() calls days() and merges its rows under the start of their
 * interval.
 */
#include "Tavrel/usage/UsageAggregation.h"

#include "Tavrel/usage/SaturatingCount.h"

#include <QMap>

#include <algorithm>

namespace UsageAggregation {

QList<UsageDay> days(const QList<UsageEvent> &events, qint64 count, double now, const UsageCalendar &calendar)
{
    QList<UsageDay> result;
    if (count <= 0)
        return result;
    const double today = calendar.startOfDay(now);
    struct Window {
        double start;
        double end;
    };
    QList<Window> windows;
    // A count of 7 runs from offset 6, six days ago, down to 0, today.
    for (qint64 offset = count - 1; offset >= 0; --offset) {
        const std::optional<double> start = calendar.addingDays(today, -offset);
        // The end comes from the calendar, because a day on which the clocks change does not last
        // 24 hours.
        const std::optional<double> end = start ? calendar.addingDays(*start, 1) : std::nullopt;
        if (start && end) {
            windows.append({*start, *end});
            result.append(UsageDay{*start});
        }
    }
    if (windows.isEmpty())
        return result;
    // Days are contiguous and ascending: find each event's day by search
    // rather than a pass per day.
    for (const UsageEvent &event : events) {
        // Finds the first window starting after the event, so the one before it is the candidate.
        // With starts 0, 86400 and 172800, an event at 90000 stops at the third and gets index 1;
        // one before 0 has no candidate.
        const auto after = std::upper_bound(windows.cbegin(), windows.cend(), event.date,
                                            [](double date, const Window &window) { return date < window.start; });
        if (after == windows.cbegin())
            continue;
        const qsizetype index = std::distance(windows.cbegin(), after) - 1;
        // Drops events after today or in a day that was left out. One later today than `now` still
        // counts.
        if (event.date >= windows[index].end)
            continue;
        UsageDay &day = result[index];
        day.input = SaturatingCount::add(day.input, event.input.value_or(0));
        day.output = SaturatingCount::add(day.output, event.output.value_or(0));
        day.requests = SaturatingCount::add(day.requests, 1);
    }
    return result;
}

QList<UsageDay> buckets(const QList<UsageEvent> &events, qint64 count, UsageGrouping grouping, double now,
                        const UsageCalendar &calendar)
{
    // The map is sorted by start, which makes values() come out oldest first.
    QMap<double, UsageDay> grouped;
    const UsageCalendar::Unit unit = UsageGroupings::component(grouping);
    for (const UsageDay &day : days(events, count, now, calendar)) {
        const double key = calendar.startOf(unit, day.date).value_or(day.date);
        UsageDay &bucket = grouped[key];
        bucket.date = key;
        bucket.input = SaturatingCount::add(bucket.input, day.input);
        bucket.output = SaturatingCount::add(bucket.output, day.output);
        bucket.requests = SaturatingCount::add(bucket.requests, day.requests);
    }
    return grouped.values();
}

} // namespace UsageAggregation
