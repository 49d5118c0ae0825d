#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>

// A regular file mapped read-only, for a large file read once from end to end
// (the library at launch): its pages are the system's file cache, so reading
// it costs no fresh memory, where a copy costs a page fault and a cleared page
// for every 4 KB. At least `padding` readable zero bytes follow the contents,
// for JSON parsers that read ahead in blocks.
//
// A file shortened in place while mapped would end the process on its next
// read (SIGBUS): the pages past the new end are replaced by zeros instead,
// and wasCut() tells. The caller checks it once done reading and discards
// what it read.
class MappedFile {
public:
    static constexpr std::size_t padding = 64;

    // Nothing for a missing file; throws FileError as AtomicFile::readCapped
    // does for anything else (not a regular file, larger than `cap`, ...).
    static std::optional<MappedFile> open(const QString &path, qint64 cap);

    MappedFile(MappedFile &&other) noexcept;
    MappedFile &operator=(MappedFile &&other) noexcept;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile();

    const char *data() const { return m_data; }
    qsizetype size() const { return m_size; }
    // The contents without a copy, valid while this object lives.
    QByteArray bytes() const { return QByteArray::fromRawData(m_data, m_size); }
    // Whether the file was shortened while mapped: some bytes read were not its bytes.
    bool wasCut() const;

private:
    MappedFile() = default;
    void unmap();

    char *m_data = nullptr;
    qsizetype m_size = 0;
    std::size_t m_length = 0; // the whole mapping, padding included
    int m_slot = -1;          // in the table the SIGBUS handler reads
};
