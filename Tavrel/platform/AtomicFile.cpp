#include "Tavrel/platform/AtomicFile.h"

#include "Tavrel/platform/AtomicFileLeftovers.h"
#include "Tavrel/platform/LargePages.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

[[noreturn]] void fail(int code)
{
    throw FileError(systemError(code));
}

const QByteArray temporaryMark = ".tmp-";

// "<target>.tmp-<pid>-<random>": the start-up clean-up knows from the name
// whether the writer still runs.
QByteArray temporaryName(const QByteArray &target)
{
    return target + temporaryMark + QByteArray::number(::getpid()) + '-' +
           QByteArray::number(QRandomGenerator::system()->generate64(), 16);
}

// The writer of a temporary file named by temporaryName().
std::optional<pid_t> temporaryWriter(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\.tmp-([0-9]{1,10})-[0-9a-f]{1,16}$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qlonglong pid = match.captured(1).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return pid_t(pid);
}

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

void syncFolder(const QByteArray &folder)
{
    const int dfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Writes the file whole under a temporary name, then gives it `path`:
// over what is there, or, without `replace`, only where nothing is (false
// then, and nothing is left behind). When `fill` declines (false) or throws,
// the temporary file goes and `path` is left as it was.
bool place(const QString &path, const std::function<bool(AtomicFile::Output &)> &fill, mode_t mode, bool replace)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    // An unnamed file first: a process killed while writing leaves nothing
    // behind. It gets a name only once it is whole, just before the rename.
    int fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    const bool unnamed = fd >= 0;
    QByteArray temporary;
    if (!unnamed) {
        // The file system has no unnamed files: a named one, which the
        // start-up clean-up removes if this process dies before the rename.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            fail(errno);
        for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
            temporary = temporaryName(target);
            fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0 && errno != EEXIST)
                fail(errno);
        }
        if (fd < 0)
            fail(EEXIST);
    }
    const auto discard = [&temporary](int code) {
        if (!temporary.isEmpty())
            ::unlink(temporary.constData());
        fail(code);
    };
    // The umask may have narrowed the mode; the caller asked for exactly this one.
    ::fchmod(fd, mode);
    bool keep = false;
    try {
        AtomicFile::Output output(fd);
        keep = fill(output);
    } catch (...) {
        ::close(fd);
        if (!temporary.isEmpty())
            ::unlink(temporary.constData());
        throw;
    }
    if (!keep) {
        ::close(fd);
        if (!temporary.isEmpty())
            ::unlink(temporary.constData());
        return false;
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        discard(code);
    }
    if (unnamed && !replace) {
        // A link fails where a name exists; a rename would replace it.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        const int linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW);
        const int code = errno;
        ::close(fd);
        if (linked != 0 && code == EEXIST)
            return false;
        if (linked != 0)
            fail(code);
        syncFolder(folder);
        return true;
    }
    if (unnamed) {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        int linked = -1;
        for (int attempt = 0; attempt < 16 && linked != 0; ++attempt) {
            temporary = temporaryName(target);
            linked = ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, temporary.constData(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno != EEXIST) {
                const int code = errno;
                temporary.clear();
                ::close(fd);
                fail(code);
            }
        }
        if (linked != 0) {
            temporary.clear();
            ::close(fd);
            fail(EEXIST);
        }
    }
    if (::close(fd) != 0)
        discard(errno);
    if (!replace) {
        const int linked = ::link(temporary.constData(), target.constData());
        const int code = errno;
        if (linked != 0 && (code == EPERM || code == EOPNOTSUPP)) {
            // A file system without links: checked, then renamed.
            struct stat present {};
            if (::lstat(target.constData(), &present) == 0) {
                ::unlink(temporary.constData());
                return false;
            }
            if (::rename(temporary.constData(), target.constData()) != 0)
                discard(errno);
            syncFolder(folder);
            return true;
        }
        ::unlink(temporary.constData());
        if (linked != 0 && code == EEXIST)
            return false;
        if (linked != 0)
            fail(code);
        syncFolder(folder);
        return true;
    }
    if (::rename(temporary.constData(), target.constData()) != 0)
        discard(errno);
    syncFolder(folder);
    return true;
}

} // namespace

namespace AtomicFile {

void Output::append(QByteArrayView bytes)
{
    if (!writeAll(m_fd, bytes.constData(), bytes.size()))
        fail(errno);
    m_size += bytes.size();
}

void Output::rewind()
{
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)
        fail(errno);
    m_size = 0;
}

void write(const QString &path, const QByteArray &data, mode_t mode)
{
    write(path, QList<QByteArray>{data}, mode);
}

void write(const QString &path, const QList<QByteArray> &parts, mode_t mode)
{
    place(
        path,
        [&parts](Output &output) {
            for (const QByteArray &part : parts)
                output.append(part);
            return true;
        },
        mode, true);
}

bool write(const QString &path, const std::function<bool(Output &)> &fill, mode_t mode)
{
    return place(path, fill, mode, true);
}

bool writeNew(const QString &path, const QByteArray &data, mode_t mode)
{
    return place(
        path,
        [&data](Output &output) {
            output.append(data);
            return true;
        },
        mode, false);
}

QStringList removeLeftovers(const QString &folder, int depth)
{
    QStringList removed;
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            if (depth > 0)
                removed += removeLeftovers(entry.absoluteFilePath(), depth - 1);
            continue;
        }
        const std::optional<pid_t> writer = temporaryWriter(entry.fileName());
        if (!writer) {
            // Earlier builds named them without the writer: old enough, no
            // write can still be under way.
            static const QRegularExpression unnamedWriter(QStringLiteral("\\.tmp-[0-9a-f]{1,16}$"));
            if (unnamedWriter.match(entry.fileName()).hasMatch() &&
                entry.lastModified().secsTo(QDateTime::currentDateTime()) > 3600 &&
                ::unlink(QFile::encodeName(entry.absoluteFilePath()).constData()) == 0)
                removed.append(entry.absoluteFilePath());
            continue;
        }
        // Another process may still be writing it (the scheduler writes
        // without the instance lock): only a file whose writer is gone goes.
        if (*writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(QFile::encodeName(entry.absoluteFilePath()).constData()) == 0)
            removed.append(entry.absoluteFilePath());
    }
    return removed;
}

void ensureFolder(const QString &path, mode_t mode, bool enforce)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    for (const QString &part : parts) {
        current += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(current);
        if (::mkdir(native.constData(), mode) == 0) {
            ::chmod(native.constData(), mode);
            continue;
        }
        if (errno != EEXIST)
            fail(errno);
        struct stat info {};
        if (::stat(native.constData(), &info) != 0)
            fail(errno);
        if (!S_ISDIR(info.st_mode))
            fail(ENOTDIR);
    }
    if (enforce && ::chmod(QFile::encodeName(clean).constData(), mode) != 0)
        fail(errno);
}

std::optional<QByteArray> readCapped(const QString &path, qint64 cap)
{
    return readCappedAs(path, cap, false);
}

std::optional<QByteArray> readOwnCapped(const QString &path, qint64 cap)
{
    return readCappedAs(path, cap, true);
}

std::optional<QByteArray> readCappedAs(const QString &path, qint64 cap, bool ownOnly)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK so that opening a FIFO without a writer returns at once.
    const int fd =
        ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (ownOnly ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int code = errno;
        ::close(fd);
        fail(code);
    }
    // FIFOs, devices and sockets could block or never end.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    // Checked on what was opened, not on the path, which may change between.
    if (ownOnly && info.st_uid != ::geteuid()) {
        ::close(fd);
        fail(EACCES);
    }
    if (info.st_size > cap) {
        ::close(fd);
        fail(EFBIG);
    }
    QByteArray result;
    // Room past the end for JSON parsers that read ahead in blocks, so a
    // large file is parsed where it lies instead of in a padded copy.
    result.reserve(qsizetype(info.st_size) + 64);
    LargePages::advise(result.constData(), std::size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        // Straight into the buffer while it has room for what stat saw (no
        // copy of a large file through a small block), then by blocks for a
        // file that grew meanwhile.
        const qsizetype used = result.size();
        const qsizetype room = std::min<qsizetype>(qsizetype(info.st_size) - used, cap - used);
        const bool direct = room > 0;
        if (direct)
            result.resize(used + room);
        const ssize_t n =
            direct ? ::read(fd, result.data() + used, std::size_t(room)) : ::read(fd, buffer, sizeof buffer);
        if (direct)
            result.resize(used + std::max<qsizetype>(n, 0));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            fail(code);
        }
        if (n == 0)
            break;
        if (direct)
            continue;
        if (result.size() + n > cap) {
            ::close(fd);
            fail(EFBIG);
        }
        result.append(buffer, n);
    }
    ::close(fd);
    return result;
}

bool exists(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace AtomicFile
