#pragma once

#include "Tavrel/platform/FileError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <sys/types.h>

// Whole-file writes that a reader never sees half done, and capped reads.
namespace AtomicFile {

// Writes `data` to `path` through a temporary file in the same folder, fsyncs
// it, renames it over the target and fsyncs the folder. The file gets `mode`
// from creation. The parent folder must exist. Throws FileError.
void write(const QString &path, const QByteArray &data, mode_t mode = 0600);
// The same with the file's bytes in consecutive parts, never joined in memory.
void write(const QString &path, const QList<QByteArray> &parts, mode_t mode = 0600);

// The temporary file of a write whose bytes are made while it is written.
class Output {
public:
    explicit Output(int fd) : m_fd(fd) {}
    // Throws FileError.
    void append(QByteArrayView bytes);
    // Empties the file, to begin again. Throws FileError.
    void rewind();
    qint64 size() const { return m_size; }

private:
    int m_fd;
    qint64 m_size = 0;
};
// The same with the bytes given by `fill` as it makes them, so that they are
// never all in memory. When `fill` returns false, or throws, `path` is left
// as it was and nothing is left behind; false then. Throws FileError.
bool write(const QString &path, const std::function<bool(Output &)> &fill, mode_t mode = 0600);
// Like write(), but never over an existing entry: false when `path` already
// names one, whatever another writer put there meanwhile. Throws FileError.
bool writeNew(const QString &path, const QByteArray &data, mode_t mode = 0600);

// Creates `path` and any missing parents; folders it creates get `mode`. An
// existing folder keeps its mode unless `enforce` is set. Throws FileError.
void ensureFolder(const QString &path, mode_t mode = 0700, bool enforce = false);

// Reads at most `cap` bytes of a regular file without blocking on FIFOs or
// devices. Returns nothing when the file is missing. Throws FileError when it
// cannot be read, is not a regular file, or holds more than `cap` bytes.
std::optional<QByteArray> readCapped(const QString &path, qint64 cap);
// The same for a folder shared with others (the sync folder): a link is not
// followed (ELOOP) and a file of another user is refused (EACCES), both
// checked on the opened file.
std::optional<QByteArray> readOwnCapped(const QString &path, qint64 cap);
// readCapped() or, with `ownOnly`, readOwnCapped().
std::optional<QByteArray> readCappedAs(const QString &path, qint64 cap, bool ownOnly);

// True when `path` names an existing entry (file, folder or anything else).
bool exists(const QString &path);

} // namespace AtomicFile
