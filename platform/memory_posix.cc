/*
 * Asks glibc to return free heap memory to the system; with other C libraries it does nothing.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform
