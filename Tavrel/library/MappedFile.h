#pragma once

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

// A file read where the system's file cache already holds it, rather than
// copied into fresh memory: at launch, filling a fresh buffer as large as the
// library costs several times what mapping the cached pages does.
//
// A mapped file cut short by another program while it is read would end the
// process (SIGBUS): every read of its bytes goes through guarded(), which
// turns that into a failed read.
class MappedFile {
public:
    // Maps `path` read-only, its pages brought in at once, when it is a
    // regular file of 1 to `cap` bytes whose last page leaves at least
    // `padding` bytes readable past its end (readers that look ahead in
    // blocks need them). Nothing otherwise: the caller reads the file.
    static std::optional<MappedFile> open(const QString &path, qint64 cap, std::size_t padding);

    MappedFile(MappedFile &&other) noexcept;
    MappedFile &operator=(MappedFile &&other) noexcept;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile();

    // Read only inside guarded().
    QByteArrayView bytes() const { return {m_data, m_size}; }

    // Runs `read` on this thread; false when a page of the file was lost
    // under it (the file was shortened meanwhile), `read` then cut short at
    // that read. `read` must not hold what an early end would leak or leave
    // half done (locks, allocations): a parse into buffers made beforehand.
    bool guarded(const std::function<void()> &read) const;

private:
    MappedFile(const char *data, qsizetype size, std::size_t mapped) : m_data(data), m_size(size), m_mapped(mapped) {}

    const char *m_data = nullptr;
    qsizetype m_size = 0;
    std::size_t m_mapped = 0;
};
