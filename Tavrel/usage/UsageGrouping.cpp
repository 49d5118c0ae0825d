/*
 * Converts groupings to their text, back from it, and to calendar units.
 */
#include "Tavrel/usage/UsageGrouping.h"

namespace UsageGroupings {

QString rawValue(UsageGrouping grouping)
{
    switch (grouping) {
    case UsageGrouping::day:
        return QStringLiteral("day");
    case UsageGrouping::week:
        return QStringLiteral("week");
    case UsageGrouping::month:
        return QStringLiteral("month");
    }
    return {};
}

std::optional<UsageGrouping> fromRawValue(QStringView text)
{
    // Compares against rawValue(), so both directions agree. A new grouping must also be in
    // allCases to be found; "Week" or an empty text matches none.
    for (UsageGrouping grouping : allCases) {
        if (text == rawValue(grouping))
            return grouping;
    }
    return std::nullopt;
}

UsageCalendar::Unit component(UsageGrouping grouping)
{
    switch (grouping) {
    case UsageGrouping::day:
        return UsageCalendar::Unit::day;
    case UsageGrouping::week:
        return UsageCalendar::Unit::week;
    case UsageGrouping::month:
        return UsageCalendar::Unit::month;
    }
    // Reached only by a value outside the enumerators, which counts as a day.
    return UsageCalendar::Unit::day;
}

} // namespace UsageGroupings
