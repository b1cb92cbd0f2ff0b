// The running program's own executable.
#pragma once

#include <string>
#include <vector>

#include "core/error/error.h"

namespace platform {

// The absolute path of the running executable, as the system records it
// (links resolved). Any thread.
core::Result<std::string> executablePath();

// The arguments the process was started with, the program's path first,
// each unchanged; empty when the system cannot tell. Any thread.
std::vector<std::string> commandLineArguments();

}  // namespace platform
