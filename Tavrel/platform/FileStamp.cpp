/*
 * Turns what stat or fstat reports into a FileStamp. Both ways share one conversion, so a path and
 * an open descriptor of the same unchanged file compare equal.
 */
#include "Tavrel/platform/FileStamp.h"

#include <QFile>

#include <sys/stat.h>

namespace {

FileStamp stampFrom(const struct stat &info)
{
    // Seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns
    // give 2000000005.
    return FileStamp{qint64(info.st_dev), qint64(info.st_ino), qint64(info.st_size),
                     qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                     qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

} // namespace

std::optional<FileStamp> FileStamp::of(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return stampFrom(info);
}

std::optional<FileStamp> FileStamp::ofOpen(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return stampFrom(info);
}
