/*
 * Turns facings into text names and back through one table indexed by the enum's value, and tells
 * which facings show the character from behind.
 */
#include "Tavrel/companion/CompanionPose.h"

namespace CompanionFacings {

namespace {

// The order must match the enum's declaration: backLeft has value 5 and its name stands at index
// 5.
constexpr std::array<const char *, 8> facingNames = {"front",     "left",     "back",      "right",
                                               "frontLeft", "backLeft", "backRight", "frontRight"};

} // namespace

QString rawValue(CompanionFacing facing)
{
    return QString::fromLatin1(facingNames[static_cast<size_t>(facing)]);
}

// Exact, case-sensitive comparison; an unknown name gives nothing.
std::optional<CompanionFacing> fromRawValue(const QString &value)
{
    for (size_t index = 0; index < facingNames.size(); ++index)
        if (value == QLatin1String(facingNames[index]))
            return static_cast<CompanionFacing>(index);
    return std::nullopt;
}

bool looksAway(CompanionFacing facing)
{
    return facing == CompanionFacing::back || facing == CompanionFacing::backLeft ||
           facing == CompanionFacing::backRight;
}

} // namespace CompanionFacings
