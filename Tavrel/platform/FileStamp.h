#pragma once

#include <QString>

#include <optional>

// What tells two versions of a file apart: every atomic write renames a new
// file into place, with another inode and change time.
struct FileStamp {
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = 0;
    qint64 modified = 0; // nanoseconds
    qint64 changed = 0;  // nanoseconds

    bool operator==(const FileStamp &) const = default;

    // The stamp of what `path` names (links followed), nothing when it
    // cannot be looked at.
    static std::optional<FileStamp> of(const QString &path);
    // The stamp of an open file.
    static std::optional<FileStamp> ofOpen(int fd);
};
