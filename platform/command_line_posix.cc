#include "platform/command_line.h"

#include <fstream>
#include <iterator>

namespace platform {

std::vector<std::string> commandLine() {
  // NUL-separated, each argument ending in a NUL; read afresh, since the
  // arguments of main are not kept anywhere the platform can see.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace platform
