#include "base/log/sinks.h"

#include "base/log/files.h"
#include "base/log/log.h"
#include "base/log/settings.h"
#include "base/varkel/varkel.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/thread.h"

namespace base::log {
namespace {

constexpr std::string_view kBeforeInitPrefix = "ERROR: logging before varkel.Init: ";

logsink::WriteResult writeStandardError(std::string_view text, core::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - core::Clock::now());
  const platform::WriteCount r = platform::writeStandardErrorWithin(text, std::max(left, std::chrono::milliseconds(0)));
  return {static_cast<int64_t>(r.count), r.error};
}

}  // namespace

logsink::WriteResult stderrSink::Emit(const logsink::Meta&, std::string_view line) {
  std::lock_guard lock(mu_);
  // One limit for the prefix and the line together: a stalled reader costs
  // a line its limit once, not twice.
  const auto deadline = core::Clock::now() + kStandardErrorWriteLimit;
  auto write = [&](std::string_view text) { return w_ ? w_(text) : writeStandardError(text, deadline); };
  int64_t count = 0;
  if (!varkel::Initialized()) count += write(kBeforeInitPrefix).count;
  const logsink::WriteResult r = write(line);
  return {count + r.count, r.error};
}

bool stderrSink::Enabled(const logsink::Meta& meta) {
  return !varkel::Initialized() || logtostderr() || alsologtostderr() ||
         static_cast<int>(meta.Severity) >= static_cast<int>(stderrThreshold().get());
}

void stderrSink::setWriterForTest(Writer w) {
  std::lock_guard lock(mu_);
  w_ = std::move(w);
}

fileSink::fileSink(std::chrono::milliseconds flushPeriod) : flushPeriod_(flushPeriod) {}

bool fileSink::Enabled(const logsink::Meta&) {
  const ModuleState& s = state();
  const bool disabled = s.disableLogToDisk != nullptr && *s.disableLogToDisk;
  return varkel::Initialized() && !disabled && !logtostderr();
}

core::Error fileSink::createMissingFiles(logsink::Severity upTo) {
  const int top = static_cast<int>(upTo);
  if (file_[top] != nullptr) return core::Error();
  // Every file opened by one call shares one time, so their names agree.
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s <= top; ++s) {
    if (file_[s] != nullptr) continue;
    auto opened = openLogFile(this, static_cast<logsink::Severity>(s), now);
    if (!opened.ok()) return opened.error();
    file_[s] = std::move(opened).value();
  }
  return core::Error();
}

logsink::WriteResult fileSink::Emit(const logsink::Meta& meta, std::string_view line) {
  std::lock_guard lock(mu_);
  const int sev = static_cast<int>(meta.Severity);
  if (sev < 0 || sev >= logsink::kNumSeverities) return {};
  if (core::Error e = createMissingFiles(meta.Severity); e) return {0, e};
  core::Error first;
  for (int s = sev; s >= 0; --s) {
    const logsink::WriteResult r = file_[s]->Write(line);
    if (first.ok() && r.error) first = r.error;
  }
  const int64_t buflevel = state().logbuflevel != nullptr ? *state().logbuflevel : 0;
  if (sev > buflevel) {
    // A request already queued covers this one.
    logsink::Severity request = meta.Severity;
    (void)flushChan_.trySend(request);
  }
  return {static_cast<int64_t>(line.size()), first};
}

core::Error fileSink::flush(logsink::Severity threshold) {
  std::vector<flushSyncWriter*> flushed;
  core::Error first;
  {
    std::lock_guard lock(mu_);
    for (int s = logsink::kNumSeverities - 1; s >= static_cast<int>(threshold) && s >= 0; --s) {
      flushSyncWriter* w = file_[s].get();
      if (w == nullptr) continue;
      if (core::Error e = w->Flush(); e && first.ok()) first = e;
      flushed.push_back(w);
    }
  }
  // A slow sync must not hold up logging. Writers are never freed once
  // installed, so the pointers stay good without the lock.
  for (flushSyncWriter* w : flushed) {
    if (core::Error e = w->Sync(); e && first.ok()) first = e;
  }
  return first;
}

void fileSink::flushDaemon() {
  auto nextTick = core::Clock::now() + flushPeriod_;
  for (;;) {
    const int which = core::waitAny({&flushChan_.receivable()}, nextTick);
    if (which == 0) {
      logsink::Severity s;
      if (flushChan_.receive(s) == core::RecvStatus::Item) (void)flush(s);
      continue;
    }
    (void)flush(logsink::Severity::INFO);
    // Ticks that fell due while that flush ran are one tick, not several.
    const auto now = core::Clock::now();
    nextTick += flushPeriod_;
    if (nextTick <= now) nextTick = now;
  }
}

void fileSink::setWriterForTest(logsink::Severity s, std::unique_ptr<flushSyncWriter> w) {
  std::lock_guard lock(mu_);
  file_[static_cast<int>(s)] = std::move(w);
}

std::optional<logsink::Severity> fileSink::takeFlushRequestForTest() {
  logsink::Severity s;
  if (!flushChan_.tryReceive(s)) return std::nullopt;
  return s;
}

stderrSink& standardErrorSink() {
  static stderrSink* sink = new stderrSink();  // lives for the process
  return *sink;
}

fileSink& logFileSink() {
  static fileSink* sink = new fileSink();  // lives for the process
  return *sink;
}

bool shouldRegisterStderrSink() { return platform::standardStreamWasOpen(2); }

void registerSinks() {
  if (shouldRegisterStderrSink()) logsink::RegisterTextSink(&standardErrorSink());
  logsink::RegisterTextSink(&logFileSink());
  // The task runs until the process ends; nothing waits for it. Without it
  // (no thread to be had) lines still reach the files, and the exit flush
  // still flushes them.
  if (auto daemon = platform::startThread("log flush", [] { logFileSink().flushDaemon(); }); daemon.ok()) {
    daemon->detach();
  }
  varkel::OnFlush([] { (void)logFileSink().flush(logsink::Severity::INFO); });
}

}  // namespace base::log
