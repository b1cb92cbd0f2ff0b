/*
 * Runs the flush that gets buffered log lines out before the process ends, and keeps it to a
 * single run when several callers are leaving. Both flushVarkelExitFunction and flushAtExit try to
 * claim the run through takeExitFlush; the winner goes through flushAtExit0, which closes
 * exitFlushDone in the shared module state. A loser in flushVarkelExitFunction waits for that
 * signal, while one in flushAtExit returns at once.
 */
#include "base/log/exit.h"

#include <atomic>
#include <thread>

#include "base/log/log.h"
#include "base/log/sinks.h"
#include "base/varkel/varkel.h"
#include "core/format/format.h"
#include "platform/console.h"
#include "platform/coverage.h"
#include "platform/exit.h"
#include "platform/stacks.h"

#ifndef VARKEL_REPORT_ADDRESS
#define VARKEL_REPORT_ADDRESS ""
#endif

namespace base::log {
namespace {

std::atomic<std::chrono::milliseconds::rep> laterCallerWaitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(kLaterCallerWait).count()};

std::function<void()>& extraExitFlusher() {
  static std::function<void()> flusher;
  return flusher;
}

// Standard error without the logger's locks; bounded like the sink's
// writes, so a stalled reader cannot hold the exit.
void writeStandardError(std::string_view text) { (void)platform::writeStandardErrorWithin(text, kStandardErrorWriteLimit); }

// A count below the buffer size proves that the text fitted. A full buffer may hold a cut text, so
// the size doubles (16384, then 32768) and the stacks are taken again.
std::string wholeStackText() {
  std::string text(16 * 1024, '\0');
  for (;;) {
    const size_t n = platform::stackText(text.data(), text.size());
    if (n < text.size()) {
      text.resize(n);
      return text;
    }
    text.resize(text.size() * 2);
  }
}

void flushAtExit0() {
  // Closed on every way out, also when a handler faults and the fault
  // unwinds through here.
  struct CloseDone {
    ~CloseDone() { state().exitFlushDone.close(); }
  } closeDone;
  varkel::OnFlush([] { platform::writeCoverageReport(); });
  if (extraExitFlusher()) varkel::OnFlush(extraExitFlusher());
  varkel::OnFlush([] { (void)logFileSink().flush(logsink::Severity::INFO); });
  const varkel::FlushResult r = varkel::FlushWithTimeout(kExitFlushBudget);
  if (r.error) writeStandardError(r.error.message() + "\n");
}

bool takeExitFlush() {
  bool item = true;
  return state().exitFlushStarted.trySend(item);
}

}  // namespace

std::string reportAddress() { return VARKEL_REPORT_ADDRESS; }

void flushVarkelExitFunction() {
  if (takeExitFlush()) {
    flushAtExit0();
    return;
  }
  // Read once, so that the printed wait, the timed wait and the pause agree even if a test changes
  // the value meanwhile.
  const std::chrono::milliseconds wait(laterCallerWaitMs.load());
  writeStandardError(core::format("Waiting %v on a previous flush to finish, caller:\n%s\n", wait, wholeStackText()));
  if (state().exitFlushDone.waitFor(wait)) {
    writeStandardError(core::format(
        "Done waiting for flushing to finish in another call, waiting another %v to allow the first call to execute "
        "crash reporting (mordel) and exit with the original exit code\n",
        wait));
    std::this_thread::sleep_for(wait);
    return;
  }
  writeStandardError("Gave up waiting for previous flush to finish, crash information may be lacking, please report at " +
                     reportAddress() + "\n");
}

void flushAtExit() {
  // Tested before the claim: a fatal error during some other flush run then leaves the claim free,
  // and the exit function can still take it later.
  if (varkel::IsFlushing()) return;
  if (takeExitFlush()) flushAtExit0();
}

void installExitFunction() {
  platform::VarkelRegisterExitFunction(&flushVarkelExitFunction);
  platform::addExitHook([](int) { flushVarkelExitFunction(); }, true);
}

void testonly::setLaterCallerWait(std::chrono::milliseconds wait) { laterCallerWaitMs.store(wait.count()); }
// No lock guards the function, so it must be set before any thread can begin the exit flush.
void testonly::setExtraExitFlusher(std::function<void()> flusher) { extraExitFlusher() = std::move(flusher); }

}  // namespace base::log
