#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// A stored file that no longer decodes is kept for the user rather than
// replaced: the library, the preferences, the journals, the task file and the
// companion's memory all move it aside under this one rule before writing
// afresh. The copy is renamed beside the file to
// "<name>.unreadable-<yyyy-MM-dd-HHmmss>" ("-2", "-3"… added when that name is
// taken), mode 0600.
namespace DamagedFile {

// The name a file moved aside at this moment would get (the pattern above).
QString asideName(const QString &path);
// Renames `path` aside and returns the new path; an empty result when the
// file is already gone (nothing is left to protect). Only a regular file is
// narrowed to 0600: a link's target or a device keeps its own mode. Throws
// FileError when the rename fails.
QString moveAside(const QString &path);
// The copies kept aside for `path`, as paths, oldest first: the stamp sorts
// as text, and so does a "-2" after its own. Copies of the earlier form
// "<name>.damaged-<yyyyMMdd-HHmmss>" are found too (and sort first, as they
// are older than any copy of the current form).
QStringList copies(const QString &path);
// The stamp in a copy's name ("2026-03-04-050607", or "20260304-050607" for
// the earlier form), without the number that may follow it; empty for a
// name of neither form.
QString stamp(const QString &copy);
// When the copy was kept aside, in local time, read from its stamp; invalid
// when the name carries no valid stamp.
QDateTime keptAt(const QString &copy);
// Removes every copy kept aside for `path`. Throws FileError on the first
// copy that cannot be removed.
void removeCopies(const QString &path);

} // namespace DamagedFile
