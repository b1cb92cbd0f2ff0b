#include "base/log/log.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/exit.h"
#include "base/log/files.h"
#include "base/log/parse.h"
#include "base/log/settings.h"
#include "base/log/sinks.h"
#include "base/stackdump/stackdump.h"
#include "platform/abort.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/stacks.h"

namespace base::log {
namespace {

// Lines and bytes written per severity below FATAL; nothing reads them.
struct LineCounter {
  std::atomic<int64_t> lines{0};
  std::atomic<int64_t> bytes{0};
};
LineCounter lineCounters[3];

// Records are reused per thread; a record belongs to one ctxlogf call from
// metaPoolGet until it goes back.
constexpr size_t kPooledRecords = 4;
thread_local std::vector<std::unique_ptr<logsink::Meta>> metaPool;

std::unique_ptr<logsink::Meta> metaPoolGet() {
  if (metaPool.empty()) return std::make_unique<logsink::Meta>();
  std::unique_ptr<logsink::Meta> m = std::move(metaPool.back());
  metaPool.pop_back();
  return m;
}

void metaPoolPut(std::unique_ptr<logsink::Meta> m) {
  if (metaPool.size() < kPooledRecords) metaPool.push_back(std::move(m));
}

int64_t currentThreadID() { return platform::currentThreadId(); }

// For a thread whose only way on is the end of the process, which another
// thread has begun: the wait ends with the process.
[[noreturn]] void blockForever() {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
  __builtin_unreachable();
}

void sinkf(logsink::Meta& meta, std::string_view format, Args args);
void sinkFailureOnce(const core::Error& err);
[[noreturn]] void sinkFailure(const core::Error& err);
[[noreturn]] void flushAndAbort();

// The central step: turns one call into a record and delivers it. Depth 0
// is the function that called ctxlogf.
void ctxlogf(const core::ScopePtr& context, int depth, Severity severity, bool verbose, bool withStack,
             std::string_view format, Args args) {
  const auto now = state().logClock();
  depth += 1;  // ctxlogf's own level
  std::string_view file = "???";
  int64_t line = 1;
  if (const platform::Frame* site = platform::callerFrame(depth); site != nullptr && !site->file.empty()) {
    file = site->file;
    line = site->line;
  }

  std::string withStackFormat;
  std::vector<core::FormatArg> withStackArgs;
  stackdump::ArgStack stack;
  if (withStack || backtraceAt().match(file, line)) {
    // The caller's arguments stay as they are; the stack goes on a copy.
    stack = stackdump::CallerWithArgs(depth);
    withStackFormat.reserve(format.size() + 5);
    withStackFormat.append(format).append("\n\n%v\n");
    withStackArgs.assign(args.begin(), args.end());
    withStackArgs.push_back(detail::arg(stack));
    format = withStackFormat;
    args = withStackArgs;
  }

  std::unique_ptr<logsink::Meta> meta = metaPoolGet();
  meta->Context = context;
  meta->Time = platform::localTime(now);
  meta->File.assign(file);
  meta->Line = line;
  meta->Depth = depth;
  meta->Severity = severity;
  meta->Verbose = verbose;
  meta->Thread = currentThreadID();
  meta->Stack = nullptr;

  sinkf(*meta, format, args);

  meta->Context = nullptr;
  meta->Stack = nullptr;
  metaPoolPut(std::move(meta));
}

void sinkf(logsink::Meta& meta, std::string_view format, Args args) {
  meta.Depth += 1;
  const logsink::WriteResult r = logsink::Printf(meta, format, args);
  const int sev = static_cast<int>(meta.Severity);
  if (sev >= 0 && sev < 3) {
    lineCounters[sev].lines.fetch_add(1, std::memory_order_relaxed);
    lineCounters[sev].bytes.fetch_add(r.count, std::memory_order_relaxed);
  }
  if (r.error) sinkFailureOnce(r.error);
}

// The thread that runs the sink-failure step; 0 before any failure.
std::atomic<int64_t> sinkFailureOwner{0};

// Once per process. A second failure on the thread that runs the step (its
// own abort report going back through the failing sinks) passes through,
// since that thread is already on its way out; other threads wait for the
// process to end.
void sinkFailureOnce(const core::Error& err) {
  const int64_t self = currentThreadID();
  int64_t owner = 0;
  if (!sinkFailureOwner.compare_exchange_strong(owner, self)) {
    if (owner == self) return;
    blockForever();
  }
  sinkFailure(err);
}

[[noreturn]] void sinkFailure(const core::Error& err) {
  logsink::Meta meta;
  meta.Time = platform::localTime(state().logClock());
  meta.Severity = Severity::FATAL;
  meta.Thread = currentThreadID();
  if (const platform::Frame* self = platform::callerFrame(0); self != nullptr) {
    meta.File = self->file;
    meta.Line = self->line;
  }
  // From sinkFailureOnce's caller: the way through sinkf to the logging
  // call whose write failed.
  const stackdump::ArgStack stack = stackdump::CallerWithArgs(2);
  const auto args = detail::args(err, stack);
  // Straight to the sinks: not counted, and a second failure cannot start
  // this step again.
  (void)logsink::Printf(meta, "log: exiting because of error writing previous log to sinks: %v\n\n%v\n", args);
  flushAndAbort();
}

core::Error (*abortSender)() = &platform::sendAbortSignal;

core::Error abortProcess() {
  if (core::Error e = abortSender(); e) return e;
  // The signal is on its way; it ends the process.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  blockForever();
}

[[noreturn]] void flushAndAbort() {
  flushAtExit();
  const core::Error err = abortProcess();
  Errorf("abortProcess returned unexpectedly: %v", err);
  std::string stacks = platform::allThreadsStackText();
  if (!stacks.empty() && stacks.back() != '\n') stacks.push_back('\n');
  (void)platform::writeStandardErrorWithin(stacks, kStandardErrorWriteLimit);
  platform::exitProcess(2);
}

[[noreturn]] void ctxfatalf(const core::ScopePtr& context, int depth, std::string_view format, Args args) {
  ctxlogf(context, depth + 1, Severity::FATAL, false, true, format, args);
  flushAndAbort();
}

[[noreturn]] void ctxexitf(const core::ScopePtr& context, int depth, std::string_view format, Args args) {
  ctxlogf(context, depth + 1, Severity::FATAL, false, false, format, args);
  platform::exitProcess(1);
}

}  // namespace

void logf(int depth, Severity severity, bool verbose, bool withStack, std::string_view format, Args args) {
  ctxlogf(nullptr, depth + 1, severity, verbose, withStack, format, args);
}

void fatalf(int depth, std::string_view format, Args args) { ctxfatalf(nullptr, depth + 1, format, args); }

void exitf(int depth, std::string_view format, Args args) { ctxexitf(nullptr, depth + 1, format, args); }

Verbose V(Level level) { return VDepth(1, level); }

Verbose VDepth(int depth, Level level) { return Verbose(verbosity().enabled(depth + 1, level)); }

ModuleState& state() {
  // Never destroyed: loggers may run while the process ends.
  static ModuleState* s = new ModuleState();
  return *s;
}

uint64_t megabytesToBytes(uint64_t megabytes) {
  if (megabytes > (std::numeric_limits<uint64_t>::max() >> 20)) return std::numeric_limits<uint64_t>::max();
  return megabytes << 20;
}

uint64_t envUint64(const std::string& name, uint64_t fallback) {
  const std::optional<std::string> text = platform::getEnv(name);
  if (!text || text->empty()) return fallback;
  auto value = parseUnsignedAnyBase(*text);
  if (!value.ok()) platform::stop(core::format("log: error parsing %s=%q: %v", name, *text, value.error()));
  return *value;
}

void testonly::setAbortSender(core::Error (*send)()) { abortSender = send; }

}  // namespace base::log
