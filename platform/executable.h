// The running program's own executable.
#pragma once

#include <string>

#include "core/error/error.h"

namespace platform {

// The absolute path of the running executable, as the system records it
// (links resolved). Any thread.
core::Result<std::string> executablePath();

}  // namespace platform
