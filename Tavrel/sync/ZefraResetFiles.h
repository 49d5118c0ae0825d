#pragma once

#include <QString>

// Removal of the application's own files during a sign-out or a reset.
namespace ZefraResetFiles {

// Removes one file, link or folder (with everything inside it; links are
// removed, never followed). A missing item is not an error; any other failure
// throws FileError with the system's description.
void remove(const QString &path);

} // namespace ZefraResetFiles
