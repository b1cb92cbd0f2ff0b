#include "platform/abort.h"

namespace platform {

// A Windows process can be terminated, not sent a signal.
core::Error sendAbortSignal() { return core::Error::New("not supported by windows"); }

}  // namespace platform
