#include "platform/memory.h"

#include <malloc.h>

namespace platform {

// The CRT heap returns large blocks to the system as they are freed; this
// only compacts what is left.
void releaseFreeMemory() { _heapmin(); }

void returnLargeBlocksAtOnce() {}

std::size_t heapBytesInUse() { return 0; }

}  // namespace platform
