#include "Tavrel/platform/LargePages.h"

#include <cstdint>
#include <sys/mman.h>

namespace LargePages {

void advise(const void *data, std::size_t size)
{
    constexpr std::uintptr_t page = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + size) & ~(page - 1);
    if (data == nullptr || end <= first)
        return;
    // Only advice: without transparent huge pages the call fails, and the
    // buffer keeps its ordinary pages.
    ::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

} // namespace LargePages
