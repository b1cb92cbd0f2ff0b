// The levelled logger's settings beside verbosity: the backtrace locations
// (flag "log_backtrace_at"), the standard-error threshold
// ("stderrthreshold"), the switches "logtostderr" and "alsologtostderr",
// and the start-up step that reads them from the environment and declares
// their flags.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "base/logsink/logsink.h"

namespace base::log {

// One backtrace location: a base file name with its extension, and a line.
struct traceLocation {
  std::string file;
  int64_t line = 0;
  bool match(std::string_view path, int64_t line) const;
};

// "file.cc:N" into its parts, or "negative value for line", or "syntax
// error: expect file.cc:234".
struct ParsedTraceLocation {
  std::string file;
  int64_t line = 0;
  core::Error error;
};
ParsedTraceLocation parseTraceLocation(std::string_view text);

// The source lines at which a message gets the caller's stack appended.
class traceLocations final : public flag::Value {
 public:
  std::any Get() const override { return std::any(); }
  // "file:N" items joined by ","; replaces every location, or fails at the
  // first bad item and changes nothing.
  core::Error Set(std::string_view text) override;
  std::string String() const override;
  // Whether a message from `path` (as the stack reports it) at `line` gets
  // a stack. With no locations: one atomic load, no lock. Any thread.
  bool match(std::string_view path, int64_t line) const;

 private:
  mutable std::mutex mu_;
  std::atomic<int32_t> locsLen_{0};
  std::vector<traceLocation> locs_;
};

// A severity threshold, 0 to 3, read and written atomically.
class severityFlag final : public flag::Value {
 public:
  explicit severityFlag(logsink::Severity initial) : value_(static_cast<int32_t>(initial)) {}
  std::any Get() const override { return get(); }
  // A severity name in any case, or a decimal number from 0 to 3; unchanged
  // on an error ("Severity %d out of range (min %d, max %d)." or the number
  // parser's).
  core::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(value_.load()); }
  logsink::Severity get() const { return static_cast<logsink::Severity>(value_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<int32_t> value_;
};

// The process-wide settings. The switches are written only at start-up.
traceLocations& backtraceAt();
severityFlag& stderrThreshold();
bool& logtostderr();
bool& alsologtostderr();

// A boolean environment variable: unset or empty is false; 1, t, T, TRUE,
// true, True, 0, f, F, FALSE, false, False as such; any other text stops
// the program with "log: error parsing %s=%q: %v" and status 2.
bool envBool(const std::string& name);

// The settings' start-up step: the first per-site cache, the flags v,
// vmodule and log_backtrace_at, the threshold from VARKEL_STDERRTHRESHOLD
// (an invalid one ends the process through Exitf with status 1), the
// switches from VARKEL_LOGTOSTDERR and VARKEL_ALSOLOGTOSTDERR and their
// flags, and stderrthreshold. Start-up thread only, once.
void initSettings();

}  // namespace base::log
