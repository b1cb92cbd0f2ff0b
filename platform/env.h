// The process environment.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of environment variable `name`; nothing when it is not set (a
// variable set to the empty text gives the empty string). Safe from any
// thread as long as nobody changes the environment meanwhile.
std::optional<std::string> getEnv(const std::string& name);

// Whether the process runs with the administrator's rights (effective user
// id 0 on POSIX; never on Windows, where the browser's sandbox does not care).
bool runningAsRoot();

}  // namespace platform
