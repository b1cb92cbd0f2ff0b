// The flush registry.
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/varkel/varkel.h"
#include "core/format/format.h"
#include "core/sync/waitable.h"
#include "platform/stacks.h"
#include "platform/thread.h"

namespace base::varkel {
namespace {

using Clock = std::chrono::steady_clock;

// The run lock. Not a std::mutex, because IsFlushing may be asked on the
// thread that holds it (the fatal path of a handler) and must then answer
// instead of misbehaving.
class RunLock {
 public:
  void lock() {
    std::unique_lock l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }
  bool held() {
    std::lock_guard l(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

struct Registry {
  std::mutex listMu;  // guards both lists, which always have the same length
  std::vector<Handler> handlers;
  std::vector<platform::StackCapture> sources;
  RunLock runLock;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::function<void()>& beforeFlushTimer() {
  static std::function<void()> f;
  return f;
}

// The calling thread's stack, beginning with this function's caller's
// frames. Taken at every registration, written out only for a report:
// naming the frames is the slow part.
platform::StackCapture callerStack() { return platform::captureStack(); }

// The text of a capture; a deep stack gets a larger buffer rather than a
// cut text.
std::string sourceText(const platform::StackCapture& capture) {
  std::string text(16 * 1024, '\0');
  for (;;) {
    std::size_t n = platform::stackTextOf(capture, text.data(), text.size());
    if (n < text.size() || text.size() >= (std::size_t{1} << 20)) {
      text.resize(n);
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The one run loop: handlers from the last to the first, under the run
// lock; `progress` (when given) hears of each finished handler and ends the
// run early by returning false.
void flushLIFO(const std::vector<Handler>& handlers, const std::function<bool(std::size_t)>& progress) {
  std::lock_guard run(registry().runLock);
  for (std::size_t i = handlers.size(); i-- > 0;) {
    handlers[i]();
    if (progress && !progress(i)) return;
  }
}

// What FlushWithTimeout's caller and its runner share.
struct Progress {
  explicit Progress(std::size_t n) : finishTimes(n), lastProcessedIdx(static_cast<int64_t>(n)) {}
  std::mutex mu;
  std::vector<Clock::time_point> finishTimes;
  int64_t lastProcessedIdx;  // n: none finished yet
};

// The entries for the handlers at positions n-1 down to `last` (finished)
// and, when `running`, for the one at last-1 (running now).
std::string report(const Progress& p, const std::vector<platform::StackCapture>& sources, Clock::time_point start,
                   int64_t last, bool running) {
  // The running handler's time is read before any source is written: naming
  // the first stacks of a run reads debug information, which takes a while.
  const Clock::time_point now = Clock::now();
  std::string out;
  Clock::time_point prev = start;
  int64_t i = static_cast<int64_t>(p.finishTimes.size()) - 1;
  for (; i >= last; --i) {
    const auto finished = p.finishTimes[static_cast<std::size_t>(i)];
    out += core::format("flusher %d took %v, source:\n%s\n", i, finished - prev,
                        sourceText(sources[static_cast<std::size_t>(i)]));
    prev = finished;
  }
  if (running && i >= 0) {
    out += core::format("flusher %d is taking %v, source:\n%s\n", i, now - prev,
                        sourceText(sources[static_cast<std::size_t>(i)]));
  }
  return out;
}

core::Error timedOut(std::chrono::nanoseconds budget, int64_t remaining, const std::string& profile) {
  return core::errorf(
      "varkel.FlushWithTimeout: timed out, executing flush handlers exceeded %v (%d flushers remaining), "
      "profile:\n%s",
      budget, remaining, profile);
}

}  // namespace

void OnFlush(Handler handler) {
  platform::StackCapture source = callerStack();  // before the lock
  Registry& r = registry();
  std::lock_guard lock(r.listMu);
  r.handlers.push_back(std::move(handler));
  r.sources.push_back(std::move(source));
}

void Flush() {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(registry().listMu);
    handlers = registry().handlers;
  }
  flushLIFO(handlers, nullptr);
}

FlushResult FlushWithTimeout(std::chrono::nanoseconds budget) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + budget;
  std::vector<Handler> handlers;
  std::vector<platform::StackCapture> sources;
  {
    std::lock_guard lock(registry().listMu);
    handlers = registry().handlers;
    sources = registry().sources;
  }
  auto progress = std::make_shared<Progress>(handlers.size());
  auto done = std::make_shared<core::Signal>();

  auto runner = platform::startThread("flush", [handlers = std::move(handlers), progress, deadline, done] {
    flushLIFO(handlers, [&](std::size_t i) {
      const Clock::time_point now = Clock::now();
      std::lock_guard lock(progress->mu);
      progress->finishTimes[i] = now;
      progress->lastProcessedIdx = static_cast<int64_t>(i);
      return now < deadline;
    });
    done->close();
  });
  if (!runner.ok()) {
    done->close();
    return {done, core::Error::Wrap(runner.error(), "varkel.FlushWithTimeout")};
  }
  // Detached: a handler may never return, and the caller must not wait
  // past its budget; the done signal tells when the runner has ended.
  runner->detach();

  if (beforeFlushTimer()) beforeFlushTimer()();
  (void)core::waitAny({done.get()}, Clock::now() + budget);
  std::lock_guard lock(progress->mu);  // held while the report is built
  const int64_t last = progress->lastProcessedIdx;
  if (last == 0) return {done, core::Error()};
  // Whichever woke the wait, a closed signal means the run is over and its
  // progress final.
  if (!done->isClosed()) {
    return {done, timedOut(budget, last - 1, report(*progress, sources, start, last, true))};
  }
  // The run ended early: a handler finished after the deadline, before the
  // timer fired, and the handlers below it never started. That is a time-out
  // all the same, or the caller would take a partial flush for a whole one.
  return {done, timedOut(budget, last, report(*progress, sources, start, last, false))};
}

bool IsFlushing() { return registry().runLock.held(); }

void testonly::resetFlushRegistry() {
  std::lock_guard lock(registry().listMu);
  registry().handlers.clear();
  registry().sources.clear();
}

void testonly::setBeforeFlushTimer(std::function<void()> f) { beforeFlushTimer() = std::move(f); }

}  // namespace base::varkel
