// The one way out of the process. Every end of the program goes through
// exitProcess (or stop, or the fault path): main never returns into the C
// runtime and nothing calls std::exit, because tasks may still be running
// and static destructors must not run under them.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// Registers `hook` to run in exitProcess with the exit status. Hooks run
// last added first, on the thread that calls exitProcess, each at most once
// per process. A hook whose `runsOnFailure` is false is skipped when the
// status is not 0. Safe from any thread.
void addExitHook(std::function<void(int status)> hook, bool runsOnFailure = true);

// Runs the exit hooks, then ends the process at once with `status` (flushing
// nothing else: no static destructors, no C stdio buffers). Each hook is
// taken off the list as it runs. A second call from another thread while the
// hooks run waits for the first to end the process; a call from within a
// hook is a programming error: "fatal error: exit hook invoked exit" on
// standard error and status 2 at once.
[[noreturn]] void exitProcess(int status);

// A programming error found at start-up: writes `message` and a newline to
// standard error, then exitProcess(2).
[[noreturn]] void stop(std::string_view message);

// The exit-function slot: one function per process, run by the fault path
// (see platform/signals.h) on the first unrecovered fault, once. Empty until
// filled; filling it a second time stops the program with
// "VarkelRegisterExitFunction called more than once".
void VarkelRegisterExitFunction(std::function<void()> exitFunction);

// The function in the slot, or an empty function. For the fault path: reads
// the slot without taking a lock. Safe from any thread.
std::function<void()> registeredExitFunction();

}  // namespace platform
