#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <optional>

// The two JSON stores of the action tools ("actions.json",
// "permissions.json"): read with a cap, written whole and atomically with
// mode 0600. A file that cannot be read back is kept aside with DamagedFile
// rather than overwritten, so that the user's earlier data is never silently
// lost.
namespace ComputerStoreFile {

inline constexpr qint64 readCap = 16 * 1024 * 1024;

struct Loaded {
    // The top-level array; nothing when the file is missing or damaged.
    std::optional<QJsonArray> array;
    // The file exists but could not be read or is not a JSON array.
    bool damaged = false;
};
Loaded loadArray(const QString &path);

// Creates the folder (0700) and writes the array compactly, atomically, 0600.
// Throws FileError.
void writeArray(const QString &path, const QJsonArray &array);

} // namespace ComputerStoreFile
