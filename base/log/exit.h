// The process exit function and the exit flush: before the process ends,
// every flush handler runs once, within 10 seconds, so that buffered lines
// reach their files. Only the first caller flushes; a later one waits for it
// (at most 15 seconds, then 15 seconds more so that the first caller's exit
// ends the process with its own status).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace base::log {

inline constexpr std::chrono::seconds kExitFlushBudget{10};
inline constexpr std::chrono::seconds kLaterCallerWait{15};

// The address printed in the "Gave up" text; a build setting, empty unless
// the build names one.
std::string reportAddress();

// The process exit function: the first caller of the process runs the exit
// flush; a later one writes the waiting texts to standard error and waits.
// Any thread.
void flushVarkelExitFunction();

// The fatal path's entry: the exit flush, unless a flush run is under way
// or the exit flush has begun elsewhere. Never waits.
void flushAtExit();

// The last start-up step: fills the platform's exit-function slot (a second
// time stops the program) and adds the exit function as an exit hook for
// every status.
void installExitFunction();

namespace testonly {
// Replaces the later callers' wait and pause (15 seconds) for one test.
void setLaterCallerWait(std::chrono::milliseconds wait);
// An extra flush handler that the exit flush registers too; none by default.
void setExtraExitFlusher(std::function<void()> flusher);
}  // namespace testonly

}  // namespace base::log
