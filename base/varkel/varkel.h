// Process-wide services of the base library: the flush registry run before
// the process ends, the start-up hook list and the start-up mark.
//
// Flush handlers run last registered first, one run at a time (a run lock),
// each remembered with the stack text of its registration for the time-out
// report. The start-up hooks and the mark serve a start-up step that this
// program does not have: the hooks never run and Initialized stays false.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/error/error.h"
#include "core/sync/signal.h"

namespace base::varkel {

using Handler = std::function<void()>;

// Registers a flush handler with the text of the caller's stack. Any
// thread, any time; never fails; no check for duplicates.
void OnFlush(Handler handler);

// Runs the handlers registered so far, last first, on the calling thread,
// with no time limit.
void Flush();

// Runs the handlers registered so far, last first, on a thread of its own
// and waits at most `budget`. The signal is closed when that thread ends.
// The error is empty unless the budget ran out before every handler had
// finished; then it carries the report "varkel.FlushWithTimeout: timed out,
// executing flush handlers exceeded %v (%d flushers remaining),
// profile:\n%s".
struct FlushResult {
  std::shared_ptr<core::Signal> done;
  core::Error error;
};
FlushResult FlushWithTimeout(std::chrono::nanoseconds budget);

// Whether a flush run holds the run lock at this moment. Never waits.
bool IsFlushing();

// Appends a start-up hook with the record of the function that called
// RegisterInit. Start-up thread only.
void RegisterInit(Handler hook);

// Whether the start-up mark holds 1 (never, in this program).
bool Initialized();

// The module's start-up step: registers its two start-up hooks.
void Init();

}  // namespace base::varkel
