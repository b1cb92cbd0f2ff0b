// The levelled logger of the base library: INFO, WARNING, ERROR and FATAL
// messages with the call site's file and line, delivered to the line sinks
// (standard error and log files). Verbose INFO messages are gated by V.
//
// Every operation reports a call site; the depth forms take a depth that
// counts call levels above their caller (0: the caller itself), a call
// expanded inline counting as one level, so a wrapper that adds one level
// passes depth + 1. Any thread may log at any time.
//
// The program's own start-up runs Init; until then nothing may log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/log/verbosity.h"
#include "base/logsink/logsink.h"
#include "core/format/format.h"
#include "core/sync/queue.h"
#include "core/sync/signal.h"

namespace base::log {

using logsink::Severity;
using Args = std::span<const core::FormatArg>;

namespace detail {
template <class T>
core::FormatArg arg(const T& value) {
  using core::toFormatArg;
  return toFormatArg(value);
}
template <class... A>
std::array<core::FormatArg, sizeof...(A)> args(const A&... values) {
  return {arg(values)...};
}
}  // namespace detail

// The internal steps, public for callers that hold converted arguments
// (the logging facade). Each reports the site `depth` levels above its
// caller. logf logs and returns; fatalf appends the stack, flushes and
// aborts; exitf logs without a stack and exits with status 1.
void logf(int depth, Severity severity, bool verbose, bool withStack, std::string_view format, Args args);
[[noreturn]] void fatalf(int depth, std::string_view format, Args args);
[[noreturn]] void exitf(int depth, std::string_view format, Args args);

template <class... A>
void Infof(std::string_view format, const A&... values) {
  logf(1, Severity::INFO, false, false, format, detail::args(values...));
}
template <class... A>
void Errorf(std::string_view format, const A&... values) {
  logf(1, Severity::ERROR, false, false, format, detail::args(values...));
}
// A FATAL line with the caller's stack, then the exit flush and the abort
// signal; where the signal cannot be sent, status 2.
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... values) {
  fatalf(1, format, detail::args(values...));
}
// A FATAL line (a stack only at a backtrace location), then status 1.
template <class... A>
[[noreturn]] void Exitf(std::string_view format, const A&... values) {
  exitf(1, format, detail::args(values...));
}
template <class... A>
void InfoDepthf(int depth, std::string_view format, const A&... values) {
  logf(depth + 1, Severity::INFO, false, false, format, detail::args(values...));
}
template <class... A>
void WarningDepthf(int depth, std::string_view format, const A&... values) {
  logf(depth + 1, Severity::WARNING, false, false, format, detail::args(values...));
}
template <class... A>
void ErrorDepthf(int depth, std::string_view format, const A&... values) {
  logf(depth + 1, Severity::ERROR, false, false, format, detail::args(values...));
}
template <class... A>
[[noreturn]] void FatalDepthf(int depth, std::string_view format, const A&... values) {
  fatalf(depth + 1, format, detail::args(values...));
}

// The answer of V: whether verbose messages from the site are written.
class Verbose {
 public:
  explicit Verbose(bool on) : on_(on) {}
  explicit operator bool() const { return on_; }
  // INFO marked verbose, only when on.
  template <class... A>
  void Infof(std::string_view format, const A&... values) const {
    if (on_) logf(1, Severity::INFO, true, false, format, detail::args(values...));
  }
  template <class... A>
  void InfoDepthf(int depth, std::string_view format, const A&... values) const {
    if (on_) logf(depth + 1, Severity::INFO, true, false, format, detail::args(values...));
  }

 private:
  bool on_;
};

// Whether level `level` is enabled at the caller's site (V) or at the site
// `depth` levels above the caller (VDepth).
Verbose V(Level level);
Verbose VDepth(int depth, Level level);

// The module state that other parts of the logger read, made by Init.
struct ModuleState {
  int64_t pid = 0;
  uint64_t maxLogFileBytes = 0;
  std::string programName;
  // The exit flush has begun once this holds its one item; done when
  // closed. Only the one that puts the item runs the exit flush.
  core::Queue<bool> exitFlushStarted{1};
  core::Signal exitFlushDone;
  // The source of every record's time.
  std::chrono::system_clock::time_point (*logClock)() = &std::chrono::system_clock::now;
  std::string* logDir = nullptr;
  std::string* logLink = nullptr;
  int64_t* logbuflevel = nullptr;
  bool* version = nullptr;
  bool* disableLogToDisk = nullptr;
};
ModuleState& state();

// `name` read as an unsigned number with its base from its prefix; unset or
// empty gives `fallback`; a text that does not parse stops the program with
// "log: error parsing %s=%q: %v" and status 2.
uint64_t envUint64(const std::string& name, uint64_t fallback);

// VARKEL_MAX_LOG_MB in bytes: megabytes shifted by 20, the largest value
// where that overflows.
uint64_t megabytesToBytes(uint64_t megabytes);

// The module's start-up, in this order: its state and file flags, the
// fatal hook and the disk switch; the host and user names; the sinks and
// the flush task; the settings; silent_init and the start-up hook; last
// the process exit function. `programPath` is the program's own path.
// Start-up thread only, once.
void Init(std::string_view programPath);

namespace testonly {
// Replaces the sending of the abort signal, so that a test can follow the
// fatal path where the signal cannot be sent (as on Windows). Before any
// thread logs.
void setAbortSender(core::Error (*send)());
}  // namespace testonly

}  // namespace base::log
