#pragma once

#include <cstddef>

// The heap a large library's decode allocates from. The decode builds its
// records by the hundred thousand on every core; on a virtual machine the
// fault taken for each fresh 4 KB of heap costs more than filling it. So
// every thread allocates from the one main heap, which grows once ahead of
// the load, by about what the load will need, backed by 2 MB pages.
// Does nothing where the allocator is not glibc's own (a sanitizer's).
namespace LoadHeap {

// At the very start of main, before any thread: threads then share the main
// heap rather than each growing an arena of its own page by page.
void oneArena();

// Grows the main heap by at least `bytes` now, asking large pages for the
// whole 2 MB pages of that growth, and keeps it through the frees of a load
// until release(). Returns the bytes given that advice (0 when none).
std::size_t reserve(std::size_t bytes);

// After the load: the heap grows and shrinks by its usual steps again, and
// the next trim gives the rest of the reserve back.
void release();

} // namespace LoadHeap
