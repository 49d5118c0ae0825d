#pragma once

#include <QString>

// A file that could not be read is kept for the user rather than replaced:
// it is renamed beside itself to "<name>.unreadable-<yyyy-MM-dd-HHmmss>" (a
// number added when that name is taken), mode 0600.
namespace DamagedFile {

// The name a file moved aside at this moment would get (the pattern above).
QString asideName(const QString &path);
// Renames `path` aside and returns the new path; an empty result when the
// file is already gone. Throws FileError when the rename fails.
QString moveAside(const QString &path);
// Removes every copy kept aside for `path`. Throws FileError on the first
// copy that cannot be removed.
void removeCopies(const QString &path);

} // namespace DamagedFile
