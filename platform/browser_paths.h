// Where this operating system keeps the Halvex browser.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Install locations to try in order, most likely first. Only the status of
// each is queried by the caller; nothing here touches the file system.
std::vector<std::string> halvexCandidatePaths();

// Program names to look up on the search path, in order, after the
// install locations.
std::vector<std::string> halvexSearchNames();

}  // namespace platform
