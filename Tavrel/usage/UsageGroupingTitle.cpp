/*
 * Turns a day, week or month grouping into its label, passed through L().
 */
#include "Tavrel/platform/Localization.h"
#include "Tavrel/usage/UsageGrouping.h"

namespace UsageGroupings {

QString title(UsageGrouping grouping)
{
    switch (grouping) {
    case UsageGrouping::day:
        return L("Jour");
    case UsageGrouping::week:
        return L("Semaine");
    case UsageGrouping::month:
        return L("Mois");
    }
    // A value that matches none of the cases gets a null QString.
    return {};
}

} // namespace UsageGroupings
