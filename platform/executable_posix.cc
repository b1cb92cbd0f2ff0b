#include "platform/executable.h"

#include <cerrno>
#include <unistd.h>

#include "platform/posix_util.h"

namespace platform {

core::Result<std::string> executablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return posix::pathError("readlink", "/proc/self/exe", errno);
    // readlink cuts silently; a result that fills the buffer may be cut.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace platform
