#include "platform/posix_util.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace platform::posix {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not be `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Error pathError(std::string_view op, std::string_view path, int err) {
  std::string phrase(op);
  phrase += ' ';
  phrase += path;
  return core::Error::Wrap(core::Error::New(errnoText(err)), phrase);
}

std::size_t readUpTo(int fd, void* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void UniqueFd::reset(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way,
  // and a retry could close one that another thread has just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform::posix
