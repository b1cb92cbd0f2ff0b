/*
 * Ends the process by _exit; a waiting parent sees the status's low 8 bits.
 */
#include <unistd.h>

namespace platform {

[[noreturn]] void endProcessNow(int status) { ::_exit(status); }

}  // namespace platform
