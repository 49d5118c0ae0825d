#pragma once

#include "Tavrel/library/CodexRunSettings.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

// Model identifiers as text: the check that decides whether one may reach a
// command line or a URL, and the version-aware order the catalogues use.
namespace ModelIdentifier {

// Letters, digits, ".", "_", ":" and "-" only, at least one, not starting
// with "-". Identifiers arrive from stored records that sync and imports
// write, so nothing else is ever passed to Codex or put into a request.
bool isSafe(QStringView identifier);

// `settings` without the fields that fail isSafe(); an empty service tier
// stays.
CodexRunSettings safeSettings(const CodexRunSettings &settings);

// Case-sensitive comparison without locale in which runs of ASCII digits
// compare by numeric value: "model-10" > "model-9", "gpt-5.2" > "gpt-5.1".
// Identifiers that differ only in leading zeros compare equal.
int compareNumeric(QStringView a, QStringView b);

// compareNumeric(), then a plain comparison of the UTF-16 units, so that the
// order is total: zero only for equal texts.
int compareTotal(QStringView a, QStringView b);

} // namespace ModelIdentifier
