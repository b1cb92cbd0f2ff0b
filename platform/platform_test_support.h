// Shared by the platform tests: the hook slots can be filled only once per
// process, so the test main fills them with hooks that forward to these,
// and each test sets what it needs and clears it when done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/hook_slots.h"

namespace platform::testing {

// What the guarded operations pass to the hook slots, in their own terms.
using ProcessCheck = std::function<core::Error(const std::string& path, const std::vector<std::string>& args)>;
// `op` is "open" for a directory being opened, "remove" for an entry being removed.
using FileCheck = std::function<core::Error(const std::string& op, const std::string& path)>;

extern FileCheck fileCheck;
extern ProcessCheck processCheck;
// argv[0] of the test binary, for tests that start it again in a helper mode.
extern std::string selfPath;

}  // namespace platform::testing
