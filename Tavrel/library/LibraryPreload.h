#pragma once

#include "Tavrel/library/Library.h"

#include <QFuture>
#include <QString>

#include <optional>

// Reads and decodes the library file on a thread of its own from the first
// moments of the launch, while the application sets itself up, so that the
// store built later waits only for what is left of the decode.
namespace LibraryPreload {

// Far beyond any real library: a larger file is treated as unreadable rather
// than exhausting memory.
inline constexpr qint64 fileCap = qint64(1) << 30;

// Starts reading `path`; a preload already started stays as it is. With
// `readAfter`, the read waits for that future to end first.
void start(const QString &path, QFuture<void> readAfter = {});

// Ends once the preload of `path` has ended, so that take() no longer
// waits; nothing when no preload of `path` is waiting to be taken.
std::optional<QFuture<void>> landing(const QString &path);

// The library of `path` when a preload of that path was started, read it
// and decoded it without error, and the file is still the one it read;
// waits for the preload to end. Its unanswered replies are already dropped
// (UnansweredReplies). Nothing otherwise: the caller then reads the
// file itself, which also words an error in the language chosen by then. A
// preload is taken once.
std::optional<Library> take(const QString &path);

} // namespace LibraryPreload
