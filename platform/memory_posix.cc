#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void returnLargeBlocksAtOnce() {
#if defined(__GLIBC__)
  // A fixed threshold also stops the library from raising it.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // It also fixes the heap's trim threshold at its default, 128 KiB: each
  // block between that and 1 MiB, freed at the top of a heap, would go back
  // to the system at once, and the next one would fault its pages in again.
  // A heap keeps up to two such blocks instead; releaseFreeMemory still
  // hands them back.
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif
}

std::size_t heapBytesInUse() {
#if defined(__GLIBC__)
  // Small blocks from the arenas and large ones mapped on their own.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

}  // namespace platform
