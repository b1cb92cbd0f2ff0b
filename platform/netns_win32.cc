#include "platform/netns.h"

namespace platform {

// Windows has no network namespaces; the launch keeps the shared network.
core::Error enterPrivateNetwork() { return core::Error::New("private network: not available on this system"); }

}  // namespace platform
