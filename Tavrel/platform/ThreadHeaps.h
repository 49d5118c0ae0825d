#pragma once

// Records built in bulk on worker threads (a large library decoded at
// launch) take their memory from the C library's per-thread heaps, which
// otherwise grow a 4 KB page at a time: on a virtual machine the first touch
// of each fresh 4 KB page costs more than building what goes in it, while a
// 2 MB page costs about as much as one of them. While a `Bulk` lives, heaps
// made by new threads start with room made writable at once, and a worker
// that calls `prepare()` has its heap backed by 2 MB pages from its second
// one on (the first already holds the heap's bookkeeping). Advice only: the
// blocks are the same, and nothing changes where the system has no large
// pages or another allocator is in use. One `Bulk` at a time.
namespace ThreadHeaps {

class Bulk {
public:
    Bulk();
    ~Bulk();
    Bulk(const Bulk &) = delete;
    Bulk &operator=(const Bulk &) = delete;
};

// Called on a worker before it allocates in bulk; does nothing when no
// `Bulk` lives, on the main heap, or after the first call of a `Bulk`.
void prepare();

} // namespace ThreadHeaps
