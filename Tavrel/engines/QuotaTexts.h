#pragma once

#include "Tavrel/engines/QuotaSnapshot.h"

#include <QString>

#include <optional>

// The texts derived from a Codex quota snapshot, computed on every call in
// the current interface language.
namespace QuotaTexts {

// The window's length in minutes, 0 when unknown; tells windows apart.
qint64 windowID(const QuotaSnapshot::Window &window);
// "5 h", "Hebdo" or "Quota".
QString windowLabel(const QuotaSnapshot::Window &window);
// The balance as a decimal number in the interface locale; nothing when it is
// absent or not a plain decimal number.
std::optional<QString> creditsAmount(const QuotaSnapshot::Credits &credits);
QString creditsSummary(const QuotaSnapshot::Credits &credits);

} // namespace QuotaTexts
