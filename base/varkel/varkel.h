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
#include <optional>
#include <vector>

#include "core/error/error.h"
#include "core/sync/signal.h"
#include "platform/stacks.h"

namespace base::varkel {

using Handler = std::function<void()>;

// Registers a flush handler with the text of the caller's stack. Any
// thread, any time (also while a run is under way: that run does not see
// it); never fails; no check for duplicates.
void OnFlush(Handler handler);

// Runs the handlers registered so far, last first, on the calling thread,
// with no time limit. A handler must not start a flush itself.
void Flush();

// Runs the handlers registered so far, last first, on a thread of its own
// and waits at most `budget`. The signal is closed when that thread ends.
// The error is empty when every handler has finished; otherwise it carries
// the report "varkel.FlushWithTimeout: timed out, executing flush handlers
// exceeded %v (%d flushers remaining), profile:\n%s", which names each
// handler by its place in registration order (0 = first) and lists how
// long each finished one took ("flusher %d took %v, source:\n%s\n") and
// how long the running one has been at it ("flusher %d is taking %v,
// source:\n%s\n"). Once the budget has passed no further handler starts;
// a handler that is running goes on, on that thread.
struct FlushResult {
  std::shared_ptr<core::Signal> done;
  core::Error error;
};
FlushResult FlushWithTimeout(std::chrono::nanoseconds budget);

// Whether a flush run holds the run lock at this moment. Never waits.
bool IsFlushing();

// A start-up hook and the function that registered it (none when the
// stack could not be read).
struct initFunc {
  Handler f;
  std::optional<platform::Frame> caller;
};

// Appends a start-up hook with the record of the function that called
// RegisterInit. Start-up thread only.
void RegisterInit(Handler hook);

// Whether the start-up mark holds 1 (never, in this program).
bool Initialized();

// The module's start-up step: registers its two start-up hooks, the
// starter of the start-up flusher (which sleeps 3 s, then calls Flush) and
// toollog's Init.
void Init();

namespace testonly {
// The start-up hook list, in registration order.
const std::vector<initFunc>& initFuncs();
// Empties the flush registry, so that each test starts from none. No run
// may be under way.
void resetFlushRegistry();
// Runs `f` in FlushWithTimeout after the runner has started and before
// the timer starts (empty: nothing), so that a test can make the run end
// between the deadline and the timer.
void setBeforeFlushTimer(std::function<void()> f);
// Sets or clears the start-up mark, as the maker's start-up step would set
// it. The program itself never calls this.
void setInitialized(bool on);
}  // namespace testonly

}  // namespace base::varkel
