/*
 * Reads a regular file whole into one buffer, sized from the open descriptor, so the checks and
 * the bytes concern the same file even if the path is replaced meanwhile. A failure after the open
 * falls through to the one close and returns an empty result.
 */
#include "Tavrel/library/LoadedFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<LoadedFile> LoadedFile::read(const QString &path, qint64 cap, std::size_t padding)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK so that opening a FIFO without a writer returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<LoadedFile> result;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= cap) {
        const auto size = std::size_t(info.st_size);
        if (std::optional<LargePages::Buffer> buffer = LargePages::Buffer::make(size + padding)) {
            std::size_t read = 0;
            while (read < size) {
                const ssize_t n = ::read(fd, buffer->data() + read, size - read);
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero means the file ended before the size fstat gave; the short count then
                // leaves the result empty.
                if (n <= 0)
                    break;
                read += std::size_t(n);
            }
            if (read == size)
                result = LoadedFile(std::move(*buffer), size);
        }
    }
    ::close(fd);
    return result;
}
