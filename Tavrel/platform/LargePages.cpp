#include "Tavrel/platform/LargePages.h"

#include <cstdint>
#include <utility>
#include <sys/mman.h>

namespace LargePages {

namespace {

// The whole large pages inside [data, data + size), or an empty range.
std::pair<std::uintptr_t, std::uintptr_t> wholePages(const void *data, std::size_t size)
{
    constexpr std::uintptr_t page = pageSize;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (data == nullptr || end <= first)
        return {0, 0};
    return {first, end};
}

} // namespace

void advise(const void *data, std::size_t size)
{
    const auto [first, end] = wholePages(data, size);
    // Only advice: without transparent huge pages the call fails, and the
    // buffer keeps its ordinary pages.
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

std::optional<Buffer> Buffer::make(std::size_t size)
{
    constexpr std::size_t page = pageSize;
    const std::size_t mapped = (size + page - 1) & ~(page - 1);
    if (mapped == 0 || mapped < size)
        return std::nullopt;
    // One large page more than needed, then what lies outside its aligned
    // part is given back.
    void *const area = ::mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return std::nullopt;
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + page - 1) & ~(page - 1);
    if (aligned > start)
        ::munmap(area, aligned - start);
    if (const std::uintptr_t tail = start + mapped + page - (aligned + mapped); tail > 0)
        ::munmap(reinterpret_cast<void *>(aligned + mapped), tail);
    auto *const data = reinterpret_cast<char *>(aligned);
    // Only advice: without transparent huge pages the buffer keeps ordinary pages.
    ::madvise(data, mapped, MADV_HUGEPAGE);
    return Buffer(data, size, mapped);
}

Buffer::Buffer(Buffer &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0))
{}

Buffer &Buffer::operator=(Buffer &&other) noexcept
{
    if (this != &other) {
        Buffer gone(std::move(*this));
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

Buffer::~Buffer()
{
    if (m_data)
        ::munmap(m_data, m_mapped);
}

void release(const void *data, std::size_t size)
{
    const auto [first, end] = wholePages(data, size);
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

} // namespace LargePages
