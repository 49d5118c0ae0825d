#include "Tavrel/platform/ThreadHeaps.h"

#include "Tavrel/platform/LargePages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// glibc's per-thread heaps: 64 MB regions aligned on their size, each
// starting with its bookkeeping (the arena's address, the previous heap,
// its size and the size made writable).
constexpr std::uintptr_t heapSpan = std::uintptr_t(64) << 20;
struct HeapHeader {
    void *arena;
    void *previous;
    std::size_t size;
    std::size_t writableSize;
};
// Room made writable at once for a new heap while a bulk lives, and glibc's
// default.
constexpr int bulkRoom = 48 << 20;
constexpr int defaultRoom = 128 << 10;

std::atomic<unsigned> bulkGeneration{0};
std::atomic<bool> bulkLive{false};

std::mutex &heapsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Heaps given large pages during the current bulk.
std::vector<std::uintptr_t> &advisedHeaps()
{
    static std::vector<std::uintptr_t> heaps;
    return heaps;
}

// Blocks that cover the rest of a heap's first large page, held until the
// bulk ends.
std::vector<void *> &skippedBlocks()
{
    static std::vector<void *> blocks;
    return blocks;
}

#if !defined(__SANITIZE_ADDRESS__)
// The start of the per-thread heap holding `block`, or 0 when `block` is not
// in one (the main heap, below the program break, or an unknown layout).
std::uintptr_t heapOf(const void *block)
{
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    if (address < reinterpret_cast<std::uintptr_t>(::sbrk(0)))
        return 0;
    const std::uintptr_t start = address & ~(heapSpan - 1);
    unsigned char resident = 0;
    // Not mapped: not a heap, and reading it would fault.
    if (::mincore(reinterpret_cast<void *>(start), std::size_t(::getpagesize()), &resident) != 0)
        return 0;
    const auto *header = reinterpret_cast<const HeapHeader *>(start);
    const auto arena = reinterpret_cast<std::uintptr_t>(header->arena);
    const bool looksLikeHeap = arena > start && arena < start + 4096 && header->size <= header->writableSize &&
                               header->writableSize <= heapSpan && address < start + header->size;
    return looksLikeHeap ? start : 0;
}
#endif

} // namespace

namespace ThreadHeaps {

Bulk::Bulk()
{
    ++bulkGeneration;
    bulkLive = true;
    // Setting it also ends glibc's sliding threshold for serving large blocks
    // from the heaps: they keep coming from their own mappings, given back
    // when freed, which suits a long-running process's memory.
    ::mallopt(M_TOP_PAD, bulkRoom);
}

Bulk::~Bulk()
{
    bulkLive = false;
    ::mallopt(M_TOP_PAD, defaultRoom);
    // What these threads allocate later is ordinary: no large page for a
    // heap that grows by a few blocks.
    const std::lock_guard lock(heapsMutex());
    for (const std::uintptr_t heap : advisedHeaps())
        ::madvise(reinterpret_cast<void *>(heap), heapSpan, MADV_NOHUGEPAGE);
    advisedHeaps().clear();
    for (void *block : skippedBlocks())
        std::free(block);
    skippedBlocks().clear();
}

void prepare()
{
    // The sanitizer's allocator has no such heaps.
#if !defined(__SANITIZE_ADDRESS__)
    thread_local unsigned preparedFor = 0;
    if (!bulkLive.load(std::memory_order_relaxed))
        return;
    const unsigned generation = bulkGeneration.load();
    if (preparedFor == generation)
        return;
    preparedFor = generation;
    // Larger than the per-thread cache's blocks, which may come from another
    // thread's heap.
    void *block = std::malloc(4096);
    const std::uintptr_t heap = heapOf(block);
    std::free(block);
    if (heap == 0)
        return;
    const std::lock_guard lock(heapsMutex());
    if (std::find(advisedHeaps().cbegin(), advisedHeaps().cend(), heap) != advisedHeaps().cend())
        return;
    // Only advice: without transparent huge pages it changes nothing.
    if (::madvise(reinterpret_cast<void *>(heap), heapSpan, MADV_HUGEPAGE) != 0)
        return;
    advisedHeaps().push_back(heap);
    // The heap's first large page already has small pages (the heap's own
    // bookkeeping was written before the advice): what is left of it is
    // taken by a block nobody touches, so that the bulk starts on the next.
    const auto next = reinterpret_cast<std::uintptr_t>(block) + 4096;
    const std::uintptr_t firstPageEnd = heap + LargePages::pageSize;
    constexpr std::uintptr_t bookkeeping = 64;
    if (next + bookkeeping < firstPageEnd) {
        if (void *skipped = std::malloc(firstPageEnd - next - bookkeeping))
            skippedBlocks().push_back(skipped);
    }
#endif
}

} // namespace ThreadHeaps
