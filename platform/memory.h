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

// From now on, blocks of 1 MiB and more are mapped on their own and go
// back to the system as soon as they are freed. The C library would
// otherwise, after the first such block is freed, serve them from the heap
// of the thread that asks, where the top of a thread's heap stays resident
// up to several of them, and where small blocks settle between them: a
// program that goes through large buffers would grow with its input. Below
// that size, the top of a heap keeps up to 2 MiB freed for reuse. Call it
// once, before threads start.
void returnLargeBlocksAtOnce();

// The bytes that the heap has handed out and not yet taken back, over all
// threads; 0 where the C library does not tell. For tests that bound what a
// buffer keeps: the figure moves with every allocation of every thread.
std::size_t heapBytesInUse();

}  // namespace platform
