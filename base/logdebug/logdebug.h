// The fatal-report hook: a way for code below the levelled logger to report
// a fatal condition through it without depending on it. Until the logger's
// start-up replaces it, the hook ends the program as an unrecovered fault
// with the formatted text as the fault's message (status 2).
#pragma once

#include <span>
#include <string_view>

#include "core/format/format.h"

namespace base::logdebug {

using FatalHook = void (*)(std::string_view format, std::span<const core::FormatArg> args);

// Written only during start-up, on the start-up thread.
extern FatalHook fatalHook;

}  // namespace base::logdebug
