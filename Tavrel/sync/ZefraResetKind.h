#pragma once

#include <QString>

#include <optional>

// The two reset levels: settings and connections (the library stays), or
// everything on this computer and in the sync folder.
enum class ZefraResetKind {
    settings,
    all,
};

namespace ZefraResetKinds {

// "settings" or "all"; also the level's identifier.
QString rawValue(ZefraResetKind kind);
// Exactly those two texts; nothing for any other.
std::optional<ZefraResetKind> fromRawValue(const QString &raw);

} // namespace ZefraResetKinds
