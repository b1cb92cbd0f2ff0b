// Internal to base/flag: the process flag set and what the declaration
// operations keep for it, shared by the registry (flag.cc) and the
// declaration operations (declare.cc).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/flag/flag.h"

namespace base::flag::internal {

struct ProcessState {
  std::unique_ptr<FlagSet> set;
  std::set<std::pair<std::string, std::string>> redefinable;
  // The variables and value objects made by the declaration operations;
  // flags refer to them for the rest of the process, and they are never
  // freed.
  std::vector<void*> kept;
};

ProcessState& state();

// Compiles the main-module pattern; called once by Init.
void compileMainModulePattern();

}  // namespace base::flag::internal
