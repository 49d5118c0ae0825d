/*
 * Turns a reset level into its text and back; both functions must use the same words for a level
 * to survive the round trip.
 */
#include "Tavrel/sync/ZefraResetKind.h"

namespace ZefraResetKinds {

QString rawValue(ZefraResetKind kind)
{
    return kind == ZefraResetKind::all ? QStringLiteral("all") : QStringLiteral("settings");
}

std::optional<ZefraResetKind> fromRawValue(const QString &raw)
{
    if (raw == QLatin1String("settings"))
        return ZefraResetKind::settings;
    if (raw == QLatin1String("all"))
        return ZefraResetKind::all;
    return std::nullopt;
}

} // namespace ZefraResetKinds
