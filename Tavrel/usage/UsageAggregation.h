#pragma once

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/UsageDay.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageGrouping.h"

#include <QList>

// Per-day totals of the journal's events over the last days, and the same
// regrouped by week or month. Pure functions of their arguments.
namespace UsageAggregation {

// `count` calendar days ending with today, oldest first; a day the calendar
// cannot form is left out. Absent counts add nothing; every event is a request.
QList<UsageDay> days(const QList<UsageEvent> &events, qint64 count, double now = RecordDate::now(),
                     const UsageCalendar &calendar = UsageCalendar());
// The days merged into the grouping's calendar intervals, oldest first; a
// first bucket holds only the days inside the window, though dated with the
// start of its week or month.
QList<UsageDay> buckets(const QList<UsageEvent> &events, qint64 count, UsageGrouping grouping,
                        double now = RecordDate::now(), const UsageCalendar &calendar = UsageCalendar());

} // namespace UsageAggregation
