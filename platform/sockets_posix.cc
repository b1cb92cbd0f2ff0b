/*
 * Gathers the non-empty parts into one sendmsg call, uncopied; per-call flags, not the socket's
 * mode, keep it from waiting.
 */
#include "platform/sockets.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

core::Result<std::size_t> sendWithoutWaiting(std::intptr_t socket, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    // The cast is only for iovec's non-const pointer; sending just reads the bytes.
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  if (iov.empty()) return std::size_t{0};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  for (;;) {
    ssize_t sent = ::sendmsg(static_cast<int>(socket), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Can end inside a part: for parts of 5 and 10 bytes, 8 means three bytes of the second went.
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // Interrupted before any byte was taken, so repeating the call duplicates nothing.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return core::Error::New(std::strerror(errno));
  }
}

}  // namespace platform
