// The process's command line as it was started.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments, the program's path as given first; empty when the system
// cannot tell. Any thread.
std::vector<std::string> commandLine();

}  // namespace platform
