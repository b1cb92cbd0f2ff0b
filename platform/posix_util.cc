#include "platform/posix_util.h"

#include <cctype>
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

void UniqueFd::reset(int fd) {
  // close is not retried on EINTR: on Linux the descriptor is gone either way,
  // and a retry could close one that another thread has just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace platform::posix
