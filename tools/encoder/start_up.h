// The program's start-up: every module's start-up step, in dependency order,
// in one place. Nothing relies on the order of static initialisers.
#pragma once

#include <string_view>

#include "tools/encoder/recorder_script.h"

namespace encoder {

// Runs the start-up steps. Stops the process with status 2, and the reason
// on standard error, when the page script's template does not parse.
void startUp(std::string_view scriptTemplate = kRecorderScriptTemplate);

}  // namespace encoder
