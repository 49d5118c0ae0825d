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

void release(const void *data, std::size_t size)
{
    const auto [first, end] = wholePages(data, size);
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

} // namespace LargePages
