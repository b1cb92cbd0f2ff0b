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
