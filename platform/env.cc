/*
 * Looks a variable up with getenv and copies its text into an owned string.
 */
#include "platform/env.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
