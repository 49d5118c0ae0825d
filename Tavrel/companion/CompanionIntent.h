#pragma once

#include <QString>

#include <optional>

// The six activities the routine performs and the local model may propose.
enum class CompanionIntent { rest, walk, wave, hop, climb, sleep };

namespace CompanionIntents {

// "rest", "walk", "wave", "hop", "climb", "sleep".
QString name(CompanionIntent intent);
// The intent named exactly so; nothing for any other text.
std::optional<CompanionIntent> fromName(const QString &name);

} // namespace CompanionIntents
