#pragma once

#include <QString>
#include <QStringList>

namespace AtomicFile {

// Removes the temporary files that write() left in `folder` (and its
// subfolders down to `depth` levels) when its process died before the
// rename: write() names them "<name>.tmp-<pid>-<random>". Files of a process
// that still runs stay. Returns the removed paths.
QStringList removeLeftovers(const QString &folder, int depth = 0);

} // namespace AtomicFile
