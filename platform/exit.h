// The one way out of the process. Every end of the program goes through
// exitProcess: main never returns into the C runtime and nothing calls
// std::exit, because tasks may still be running and static destructors must
// not run under them.
#pragma once

#include <functional>

namespace platform {

// Registers `hook` to run in exitProcess with the exit status. Hooks run
// last added first, on the thread that calls exitProcess. Safe from any
// thread.
void addExitHook(std::function<void(int status)> hook);

// Runs the exit hooks, then ends the process at once with `status` (flushing
// nothing else: no static destructors, no C stdio buffers). A second call
// from another thread while the hooks run waits for the first to end the
// process; a call from within a hook ends it at once.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
