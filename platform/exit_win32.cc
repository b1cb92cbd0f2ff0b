#include <cstdlib>

namespace platform {

// _Exit skips atexit handlers and static destructors, as _exit does on POSIX.
[[noreturn]] void endProcessNow(int status) { std::_Exit(status); }

}  // namespace platform
