/*
 * Deletes the application's files from disk, either at its own local paths or directly inside a
 * sync folder. The local way turns a reset level into a list of paths and sends each through a
 * recursive walk; the sync way lists one folder, filters the names and unlinks the matches without
 * descending. An entry already gone when it is looked up or unlinked counts as deleted. Other
 * system errors are thrown, which ends the work with the earlier deletions in place.
 */
#include "Tavrel/sync/ZefraResetFiles.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/sync/SyncFiles.h"

#include <QFile>
#include <QFileInfo>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(int code)
{
    throw FileError(QString::fromLocal8Bit(std::strerror(code)));
}

// Works relative to open folder descriptors so that a link swapped in
// during the walk is removed, not followed.
void removeAt(int parent, const char *name)
{
    // Describes the entry itself, so a link to a folder is not S_ISDIR and takes the plain unlink
    // below.
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fail(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            fail(errno);
        return;
    }
    // The entry may have changed since fstatat: O_NOFOLLOW makes the open fail on a link,
    // O_DIRECTORY on a file.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(errno);
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        // errno is saved first because close may change it. Until fdopendir succeeds, the
        // descriptor is still this function's to close.
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    // The stream now owns fd, so closedir alone releases both, once on the normal way out and once
    // on the throwing one.
    try {
        while (dirent *entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // Each level of nesting keeps its own descriptor open until its contents are gone.
            removeAt(::dirfd(folder), entry->d_name);
        }
    } catch (...) {
        ::closedir(folder);
        throw;
    }
    ::closedir(folder);
    // AT_REMOVEDIR needs an empty folder: an entry added behind the walk makes this throw.
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        fail(errno);
}

} // namespace

namespace ZefraResetFiles {

void remove(const QString &path)
{
    // Without this test fstatat would answer ENOENT for an empty path, and the removal would pass
    // as done.
    if (path.isEmpty())
        fail(EINVAL);
    const QByteArray native = QFile::encodeName(path);
    removeAt(AT_FDCWD, native.constData());
}

void local(ZefraResetKind kind, const std::optional<QString> &widget)
{
    const QString slash = QStringLiteral("/");
    if (kind == ZefraResetKind::settings) {
        const QString data = DataPaths::dataFolder();
        for (const char *name : {"permissions.json", "sync-state.json", "sync-state-deletions.json", "Codex/auth.json",
                                 "Codex/config.toml"})
            remove(data + slash + QLatin1String(name));
        if (QFileInfo::exists(data + QStringLiteral("/schedules.json")))
            AppServices::shared().scheduler->pauseTasks(data);
        return;
    }
    const QString support = DataPaths::applicationSupport();
    for (const char *name : {"Zefra", "Holvaner", "Ostrand"})
        remove(support + slash + QLatin1String(name));
    remove(DataPaths::cacheFolder());
    if (widget)
        remove(*widget);
}

bool isCloudState(const QString &name)
{
    static const QString prefix = QStringLiteral("zefra-state-");
    static const QString suffix = QStringLiteral(".json");
    if (!name.startsWith(prefix) || !name.endsWith(suffix))
        return false;
    // A 53-character name leaves 53 - 12 - 5 = 36 for the middle. Prefix and suffix cannot
    // overlap, since the prefix ends in a dash and the suffix has none.
    const QString middle = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The standard form only: 8-4-4-4-12 hexadecimal digits, no braces.
    if (middle.size() != 36)
        return false;
    for (qsizetype i = 0; i < middle.size(); ++i) {
        const QChar c = middle.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != QLatin1Char('-'))
                return false;
        } else if (c.unicode() >= 128 || !std::isxdigit(c.unicode())) {
            return false;
        }
    }
    return true;
}

void eraseCloud(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    // Unlike removeAt, this open follows a link, so a sync folder reached through one is listed at
    // its target.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(errno);
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    try {
        while (dirent *entry = ::readdir(listing)) {
            // The decoded name serves the matching only; the system calls take the raw bytes,
            // which decoding might not preserve.
            const QString name = QFile::decodeName(entry->d_name);
            // A file-sync tool's conflict copy is read by the fetch like the
            // file itself, so it would bring the erased data back.
            if (!isCloudState(name) && !SyncFiles::isSyncFileName(name))
                continue;
            struct stat info {};
            if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                fail(errno);
            }
            // A matching link is not a folder here, even if it points to one: the link is unlinked
            // and its target stays.
            if (S_ISDIR(info.st_mode))
                continue;
            if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0 && errno != ENOENT)
                fail(errno);
        }
    } catch (...) {
        ::closedir(listing);
        throw;
    }
    ::closedir(listing);
}

} // namespace ZefraResetFiles
