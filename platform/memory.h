// Memory that the allocator keeps after it was freed.
#pragma once

#include <cstddef>

namespace platform {

// Hands the heap's free memory back to the operating system. The C library
// keeps freed blocks of a few megabytes for reuse, so a program that goes
// through large buffers one after another would otherwise hold the largest
// of them, per thread, for good. Costs about as much as touching the pages
// again; call it between large pieces of work, not per small one. Safe from
// any thread.
void releaseFreeMemory();

// The bytes that the heap has handed out and not yet taken back, over all
// threads; 0 where the C library does not tell. For tests that bound what a
// buffer keeps: the figure moves with every allocation of every thread.
std::size_t heapBytesInUse();

}  // namespace platform
