#include "Tavrel/sync/ZefraResetFiles.h"

#include "Tavrel/platform/FileError.h"

#include <QFile>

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
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(errno);
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    try {
        while (dirent *entry = ::readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            removeAt(::dirfd(folder), entry->d_name);
        }
    } catch (...) {
        ::closedir(folder);
        throw;
    }
    ::closedir(folder);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        fail(errno);
}

} // namespace

namespace ZefraResetFiles {

void remove(const QString &path)
{
    if (path.isEmpty())
        fail(EINVAL);
    const QByteArray native = QFile::encodeName(path);
    removeAt(AT_FDCWD, native.constData());
}

} // namespace ZefraResetFiles
