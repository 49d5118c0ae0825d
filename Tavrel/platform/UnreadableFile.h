#pragma once

#include <QString>

// A stored file that no longer decodes is kept for the user rather than
// replaced: the library, the preferences, the task file and the other stores
// move it aside under one naming rule before writing afresh.
namespace UnreadableFile {

// Renames `path` to "<path>.unreadable-<yyyy-MM-dd-HHmmss>" (with "-2",
// "-3"... when that name is taken) and makes it 0600. Returns the new path.
// Throws FileError when the file cannot be moved.
QString moveAside(const QString &path);

} // namespace UnreadableFile
