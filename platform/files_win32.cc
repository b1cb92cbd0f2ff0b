// The Windows form of the file services; so far the temporary directory
// and the path rules.
#include "platform/files.h"

#include <windows.h>

#include <string>

#include "platform/env.h"

namespace platform {
namespace {

core::Error lastError(const char* op) {
  return core::Error::Wrap(core::Error::New("error " + std::to_string(::GetLastError())), op);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The system's own cleaning and completion of a path: a path without a
// drive ("/tmp") takes the current drive, a relative one the current
// directory.
core::Result<std::string> fullPath(const std::string& path) {
  const DWORD size = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return lastError("GetFullPathName");
  std::string out(size, '\0');
  const DWORD n = ::GetFullPathNameA(path.c_str(), size, out.data(), nullptr);
  if (n == 0 || n >= size) return lastError("GetFullPathName");
  out.resize(n);
  return out;
}

}  // namespace

std::string tempDir() {
  // The system's own order: TMP, TEMP, USERPROFILE, then the Windows folder.
  for (const char* v : {"TMP", "TEMP", "USERPROFILE"}) {
    std::string dir = getEnv(v).value_or("");
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    if (!dir.empty()) return dir;
  }
  return "C:\\Windows";
}

core::Result<std::string> currentDirectory() {
  const DWORD size = ::GetCurrentDirectoryA(0, nullptr);
  if (size == 0) return lastError("GetCurrentDirectory");
  std::string dir(size, '\0');
  const DWORD n = ::GetCurrentDirectoryA(size, dir.data());
  if (n == 0 || n >= size) return lastError("GetCurrentDirectory");
  dir.resize(n);
  return dir;
}

bool isAbsolutePath(const std::string& path) {
  // "C:\x" and "\\server\share\x"; "\x" and "C:x" depend on the current drive
  // or directory and are not absolute.
  if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) return true;
  return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

core::Result<std::string> absolutePath(const std::string& path) {
  if (isAbsolutePath(path)) return path;
  return fullPath(path);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

}  // namespace platform
