#pragma once

#include "Tavrel/sync/ZefraResetKind.h"

#include <QString>

#include <optional>

// Removal of the application's own files during a sign-out or a reset.
namespace ZefraResetFiles {

// Removes one file, link or folder (with everything inside it; links are
// removed, never followed). A missing item is not an error; any other failure
// throws FileError with the system's description.
void remove(const QString &path);

// Removes the local items of the level, stopping at the first failure (what
// went before stays removed). "settings": the remembered permissions, the
// sync state with its journal of deletions and the private Codex sign-in
// and configuration, then every scheduled task paused when a task file
// exists. "all": the data folder and the two earlier ones, the cache
// folder, then `widget` when given.
void local(ZefraResetKind kind, const std::optional<QString> &widget);

// Whether `name` is a computer's sync file: "zefra-state-", a UUID in either
// case, ".json".
bool isCloudState(const QString &name);

// Deletes every sync file of `folder`, and the copies of them that file-sync
// tools leave under other names read by the fetch; other entries, and
// folders of any name, stay. Throws FileError (listing or removal). Blocks:
// call off the interface thread.
void eraseCloud(const QString &folder);

} // namespace ZefraResetFiles
