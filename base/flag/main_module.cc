/*
 * Keeps the main-module regex in a function-local static that compileMainModulePattern assigns and
 * matchesMainModule reads, so compiling must come before the first match.
 */
#include "base/flag/main_module.h"

#include <regex>
#include <string_view>

#include "base/flag/flag.h"

namespace base::flag {
namespace {

std::regex& mainModulePattern() {
  static std::regex pattern;
  return pattern;
}

}  // namespace

void internal::compileMainModulePattern() { mainModulePattern() = std::regex(R"(^main(\..+)?$)"); }

bool matchesMainModule(std::string_view importPath) {
  return std::regex_match(importPath.begin(), importPath.end(), mainModulePattern());
}

}  // namespace base::flag
