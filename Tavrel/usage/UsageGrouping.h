#pragma once

#include "Tavrel/usage/UsageCalendar.h"

#include <QString>

#include <array>
#include <optional>

// The bucket size the dashboard offers: a day, a week or a month.
enum class UsageGrouping { day, week, month };

namespace UsageGroupings {

inline constexpr std::array<UsageGrouping, 3> allCases{UsageGrouping::day, UsageGrouping::week, UsageGrouping::month};

// "day", "week", "month": the grouping's identifier.
QString rawValue(UsageGrouping grouping);
// Exactly one of the raw values, letter case included.
std::optional<UsageGrouping> fromRawValue(QStringView text);
UsageCalendar::Unit component(UsageGrouping grouping);
// The shown name in the interface language. Defined with the application's
// texts (UsageGroupingTitle.cpp), outside the Qt-Core-only library.
QString title(UsageGrouping grouping);

} // namespace UsageGroupings
