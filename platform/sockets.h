// Sockets, beyond what the networking library does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error/error.h"

namespace platform {

// Sends as much of `parts`, in order, as the connected stream socket
// `socket` (its native handle) takes at once, without waiting for room:
// the count of bytes sent, 0 when it takes none now. Never blocks, whatever
// mode the socket is in, and leaves that mode as it is. Fails with the
// system's text for the socket's error; a peer gone raises no signal.
core::Result<std::size_t> sendWithoutWaiting(std::intptr_t socket, std::span<const std::string_view> parts);

}  // namespace platform
