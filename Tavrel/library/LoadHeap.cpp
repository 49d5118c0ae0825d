#include "Tavrel/library/LoadHeap.h"

#include "Tavrel/platform/LargePages.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>
#include <vector>

namespace LoadHeap {

namespace {

// glibc's own step of growth, restored after a load.
constexpr int usualTopPad = 128 * 1024;
// Below any threshold at which glibc maps a block rather than taking it from
// the heap's top.
constexpr std::size_t probe = 64 * 1024;

std::uintptr_t currentBreak()
{
    return reinterpret_cast<std::uintptr_t>(::sbrk(0));
}

} // namespace

void oneArena()
{
    ::mallopt(M_ARENA_MAX, 1);
}

std::size_t reserve(std::size_t bytes)
{
    if (bytes == 0)
        return 0;
    const std::uintptr_t before = currentBreak();
    if (before == std::uintptr_t(-1))
        return 0;
    // Each growth of the heap's top asks for the whole reserve, and each
    // trim keeps it.
    const int pad = int(std::min<std::size_t>(bytes, std::size_t(INT_MAX) / 2));
    if (::mallopt(M_TOP_PAD, pad) != 1)
        return 0;
    // Blocks taken from the top until it has to grow, then freed: the heap
    // has grown by the pad, its new pages not yet touched. Bounded by the
    // free room the allocator reports (none under a sanitizer's).
    const struct mallinfo2 info = ::mallinfo2();
    const std::size_t tries = std::min<std::size_t>(info.fordblks / probe + 2, 4096);
    std::vector<void *> taken;
    taken.reserve(tries);
    std::uintptr_t after = before;
    while (after == before && taken.size() < tries) {
        void *block = std::malloc(probe);
        if (!block)
            break;
        taken.push_back(block);
        after = currentBreak();
    }
    for (void *block : taken)
        std::free(block);
    if (after <= before || after == std::uintptr_t(-1))
        return 0;
    const auto first = (before + LargePages::pageSize - 1) & ~(std::uintptr_t(LargePages::pageSize) - 1);
    const auto end = after & ~(std::uintptr_t(LargePages::pageSize) - 1);
    if (end <= first)
        return 0;
    LargePages::advise(reinterpret_cast<const void *>(before), after - before);
    return end - first;
}

void release()
{
    ::mallopt(M_TOP_PAD, usualTopPad);
}

} // namespace LoadHeap
