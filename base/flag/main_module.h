// The main-module pattern, kept apart from flag.cc: the stack reader reads a
// unit's debug information in full the first time it names a frame there,
// every start names frames in flag.cc (each declaration looks up its
// caller), and <regex> more than doubled that unit's debug information.
#pragma once

namespace base::flag::internal {

// Compiles the pattern; called once by Init.
void compileMainModulePattern();

}  // namespace base::flag::internal
