// The Windows form of the file services; only the temporary directory is
// provided so far.
#include "platform/files.h"

#include "platform/env.h"

namespace platform {

std::string tempDir() {
  // The system's own order: TMP, TEMP, USERPROFILE, then the Windows folder.
  for (const char* v : {"TMP", "TEMP", "USERPROFILE"}) {
    std::string dir = getEnv(v).value_or("");
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    if (!dir.empty()) return dir;
  }
  return "C:\\Windows";
}

}  // namespace platform
