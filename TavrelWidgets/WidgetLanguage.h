#pragma once

#include "TavrelWidgets/ZefraTimelineEntry.h"

#include <QString>
#include <QStringList>

#include <optional>

// The widgets' own texts. The keys are the French texts; each other
// language has one JSON table (French key → text) in the program's
// resources.
namespace WidgetLanguage {

// The snapshot's language as stored; without a snapshot the first of the
// system's preferred languages cut before "-" (pt-BR gives pt); "en" when
// the system lists none.
QString of(const ZefraTimelineEntry &entry);
// The system's preferred languages, as the desktop gives them (LANGUAGE,
// then the locale).
QStringList preferredLanguages();
void setPreferredLanguagesForTesting(std::optional<QStringList> languages);

} // namespace WidgetLanguage

// The text of `key` in `language`: that language's table, else the table of
// the system's language, else the French key itself.
QString W(const QString &key, const QString &language);
