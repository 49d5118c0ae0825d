#pragma once

#include "Tavrel/usage/UsageEvent.h"

#include <QList>

// A year of use for the usage benchmarks: 70,000 events over six engines,
// dated over the last 365 days in random order, the same at every run but
// for their identifiers and the day they are measured from.
namespace UsageBenchYear {

QList<UsageEvent> events();

} // namespace UsageBenchYear
