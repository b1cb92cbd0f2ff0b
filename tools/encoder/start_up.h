// The program's start-up: every module's start-up step, in dependency order,
// in one place. Nothing relies on the order of static initialisers.
#pragma once

#include <span>
#include <string_view>

#include "tools/encoder/recorder_script.h"

namespace encoder {

// Runs the start-up steps. `args` is the command line as main() got it;
// only its first word, the program's path, is read (it names the process
// flag set); with none, the executable's own path stands in. Stops the
// process with status 2, and the reason on standard error, when the page
// script's template does not parse.
void startUp(std::span<char* const> args, std::string_view scriptTemplate = kRecorderScriptTemplate);
// The same with an empty command line.
void startUp(std::string_view scriptTemplate = kRecorderScriptTemplate);

}  // namespace encoder
