#pragma once

#include <cstddef>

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

} // namespace LargePages
