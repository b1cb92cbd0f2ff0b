#include "platform/browser_paths.h"

#include "platform/env.h"

namespace platform {
namespace {

constexpr const char* kInstallTail = "Varkel\\Halvex\\Application\\halvex.exe";

// Joins a directory from the environment with the install tail; an unset or
// empty variable leaves the relative tail alone, as a path join would.
std::string underEnvDir(const char* variable) {
  std::string dir = getEnv(variable).value_or("");
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  if (dir.empty()) return kInstallTail;
  return dir + "\\" + kInstallTail;
}

}  // namespace

std::vector<std::string> halvexCandidatePaths() {
  return {
      "C:\\Program Files\\Varkel\\Halvex\\Application\\halvex.exe",
      "C:\\Program Files (x86)\\Varkel\\Halvex\\Application\\halvex.exe",
      underEnvDir("LocalAppData"),
      underEnvDir("ProgramFiles"),
      underEnvDir("ProgramFiles(x86)"),
  };
}

std::vector<std::string> halvexSearchNames() { return {"halvex.exe"}; }

}  // namespace platform
