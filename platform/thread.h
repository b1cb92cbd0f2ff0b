// Starting the program's own threads. Every thread the program starts goes
// through startThread, so that each one gets an alternate signal stack (a
// stack overflow then reaches the fault path instead of killing the process
// silently) and an exception that escapes its body is treated as an
// unrecovered fault, never as a silent std::terminate.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "core/error/error.h"

namespace platform {

// Starts `body` on a new thread. `name` says what the thread is for (it
// shows in stack dumps and in the failure text). Fails, instead of
// throwing, when the system cannot start another thread: "start <name>
// thread: <reason>". The caller owns the returned thread and joins or
// detaches it. Safe from any thread.
core::Result<std::thread> startThread(std::string_view name, std::function<void()> body);

namespace testonly {
// Makes every startThread call after the next `allowed` ones fail, as the
// system would when it runs out of threads; a negative `allowed` lifts it.
// For tests of the callers' failure paths only.
void failThreadStartsAfter(int allowed);
}  // namespace testonly

}  // namespace platform
