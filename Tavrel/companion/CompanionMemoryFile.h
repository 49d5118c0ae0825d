#pragma once

#include "Tavrel/companion/CompanionMemory.h"

#include <QString>

// The companion's memory file "memory.json": read with limits (150,000
// bytes, notes cut to 2,000 characters, the last 24 messages, texts cut to
// 8,000), written with tighter ones (texts cut to 4,000, oldest messages
// dropped while the JSON is over 128,000 bytes), atomically, 0600 in a 0700
// folder. All operations throw (FileError, DecodingError).
namespace CompanionMemoryFile {

inline constexpr qint64 readLimit = 150'000;
inline constexpr qint64 writeLimit = 128'000;
inline constexpr qsizetype notesLimit = 2'000;
inline constexpr qsizetype messagesLimit = 24;
inline constexpr qsizetype readTextLimit = 8'000;
inline constexpr qsizetype writeTextLimit = 4'000;

// "Zefra/Companion/memory.json" in the data folder.
QString location();
// An empty memory when no file exists.
CompanionMemory load(const QString &path);
void save(const CompanionMemory &memory, const QString &path);
// Removes the file; a missing file is no error.
void erase(const QString &path);

} // namespace CompanionMemoryFile
