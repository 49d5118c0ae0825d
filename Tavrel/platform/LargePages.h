#pragma once

#include <cstddef>
#include <optional>

// Large buffers filled at once (a file read whole, a JSON parser's buffers)
// are backed by 2 MB pages where the system allows it: on a virtual machine
// the page fault taken for every fresh 4 KB costs more than filling them.
namespace LargePages {

inline constexpr std::size_t pageSize = std::size_t(2) << 20;

// Asks for large pages on the whole 2 MB pages inside [data, data + size),
// before they are first written. Does nothing for a small buffer, and changes
// nothing but speed.
void advise(const void *data, std::size_t size);

// Gives the whole 2 MB pages inside [data, data + size) back to the system,
// for a buffer whose content is no longer needed; they read as zeros when
// next touched. Whole large pages only, so that none is split.
void release(const void *data, std::size_t size);

// Zero-filled memory of its own for a buffer written once, front to back,
// placed so that every 2 MB of it can be one large page (a buffer from the
// heap starts inside one, whose 4 KB pages it then fills one fault at a time).
class Buffer {
public:
    // Nothing when the system has no memory for it.
    static std::optional<Buffer> make(std::size_t size);

    Buffer(Buffer &&other) noexcept;
    Buffer &operator=(Buffer &&other) noexcept;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer();

    char *data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    Buffer(char *data, std::size_t size, std::size_t mapped) : m_data(data), m_size(size), m_mapped(mapped) {}

    char *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;
};

} // namespace LargePages
