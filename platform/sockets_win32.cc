#include "platform/sockets.h"

namespace platform {

// Not offered here: callers then leave every write to their blocking path.
core::Result<std::size_t> sendWithoutWaiting(std::intptr_t, std::span<const std::string_view>) { return std::size_t{0}; }

}  // namespace platform
