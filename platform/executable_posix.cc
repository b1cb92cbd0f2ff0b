#include "platform/executable.h"

#include <cerrno>
#include <unistd.h>

#include "platform/files.h"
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

std::vector<std::string> commandLineArguments() {
  // The kernel's copy of the argument block: each argument ends with a NUL.
  auto block = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!block.ok()) return args;
  size_t start = 0;
  while (start < block->size()) {
    size_t end = block->find('\0', start);
    if (end == std::string::npos) end = block->size();
    args.emplace_back(*block, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace platform
