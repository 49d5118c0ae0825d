#pragma once

#include "Tavrel/settings/ChangelogEntry.h"

#include <QList>
#include <QLocale>

#include <optional>

// The release notes shipped with the application: read from the resource
// "Changelog.json", grouped into one entry per version (highest first), and
// the values the release-notes page derives from them. Stateless; any thread.
namespace ReleaseHistory {

// Read anew on every call; empty when the file is missing, unreadable or
// does not decode as a whole.
QList<ChangelogEntry> bundled();
// The same from a given file.
QList<ChangelogEntry> load(const QString &path);
// One entry per version: latest date first, a version's later lines before
// its earlier ones (a line it already has is not added again), then versions
// highest first by numeric text order.
QList<ChangelogEntry> grouped(QList<ChangelogEntry> entries);

// The lines in `language`, else in English, else none.
QStringList notes(const ChangelogEntry &entry, const QString &language);
// The entries whose version or shown lines contain `search` (any case).
QList<ChangelogEntry> filtered(const QList<ChangelogEntry> &entries, const QString &search, const QString &language);
// The entry of `filtered` named by `selected`, else its first one.
std::optional<ChangelogEntry> current(const QList<ChangelogEntry> &filtered, const std::optional<QString> &selected);
// The day in the long form of `locale` without weekday; the text as written
// when it is not a "yyyy-MM-dd" day.
QString date(const ChangelogEntry &entry, const QLocale &locale);

// Whether two version or line texts are the same (canonically equivalent
// forms count as one).
bool sameText(const QString &left, const QString &right);

} // namespace ReleaseHistory
