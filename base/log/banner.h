// The start-up banner and the version flag's output, both from a start-up
// hook that only the maker's start-up step runs (after it has parsed the
// command line). This program has no such step, so neither ever shows.
#pragma once

#include <string_view>

#include "base/log/log.h"

namespace base::log {

// Declares silent_init (false) and registers the banner's start-up hook.
// Start-up thread only, once, after the settings' step.
void initBanner();

// The hook: with the version flag set, writes the program's name and the
// build summary to standard output and ends the process with status 0
// (through the process exit function); otherwise, unless silent_init is
// set, logs the banner through Infof.
void startupHook();

// A formatting log function: format, then the arguments.
using Logf = void (*)(std::string_view format, Args args);

// Logs the banner through `logf`, one message per line: the process id,
// the working directory (when it cannot be told, a verbose message at
// level 1 instead), the time zone now, the build summary and the command
// line, one argument a line.
void spam(Logf logf);

}  // namespace base::log
