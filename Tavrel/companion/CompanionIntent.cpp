/*
 * Converts intents to and from their names through one table, so both directions agree.
 */
#include "Tavrel/companion/CompanionIntent.h"

#include <array>

namespace CompanionIntents {

namespace {

// Indexed by the enum's value: a new intent needs its name at the same position, or name() reads
// the wrong entry or past the end.
constexpr std::array<const char *, 6> intentNames = {"rest", "walk", "wave", "hop", "climb", "sleep"};

} // namespace

QString name(CompanionIntent intent)
{
    return QString::fromLatin1(intentNames[static_cast<size_t>(intent)]);
}

std::optional<CompanionIntent> fromName(const QString &name)
{
    for (size_t index = 0; index < intentNames.size(); ++index)
        if (name == QLatin1String(intentNames[index]))
            return static_cast<CompanionIntent>(index);
    return std::nullopt;
}

} // namespace CompanionIntents
