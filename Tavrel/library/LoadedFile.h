#pragma once

#include "Tavrel/platform/LargePages.h"

#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <optional>

// A file read whole into memory of its own, in large pages where the system
// gives them, with zeros past its end for readers that look ahead in blocks.
// Filling large pages costs less than reading the system's cached pages
// where they lie (each first touched 4 KB at a time), and the bytes stay as
// they were read whatever becomes of the file.
class LoadedFile {
public:
    // A regular file of 1 to `cap` bytes, with at least `padding` zero bytes
    // readable past its end. Nothing for anything else, for a read that
    // fails, or for a file that shrank under the read.
    static std::optional<LoadedFile> read(const QString &path, qint64 cap, std::size_t padding);

    QByteArrayView bytes() const { return {m_buffer.data(), qsizetype(m_size)}; }

private:
    LoadedFile(LargePages::Buffer buffer, std::size_t size) : m_buffer(std::move(buffer)), m_size(size) {}

    LargePages::Buffer m_buffer;
    std::size_t m_size = 0;
};
