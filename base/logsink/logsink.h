// What the levelled logger and its destinations share: the severities, the
// record of one message (Meta), the destination interfaces, the two
// process-wide sink lists, the delivery step Printf and the one line format
// every line sink receives:
//
//   E0303 07:05:09.000042    4711 main.cc:57] message
//
// (severity letter, month and day, time to the microsecond, the logging
// thread's id right-aligned in at least seven columns, base file name and
// line, "] ", the message), at most 15000 bytes, newline included.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stackdump/stackdump.h"
#include "core/error/error.h"
#include "core/format/format.h"
#include "core/scope/scope.h"
#include "platform/clock.h"

namespace base::logsink {

// A signed 8-bit number; only the four named values are severities of a
// record, but any value has a text form.
enum class Severity : int8_t { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

inline constexpr int kNumSeverities = 4;
// The header letters, in severity order.
inline constexpr std::string_view kSeverityChar = "IWEF";

// "INFO", "WARNING", "ERROR" or "FATAL"; any other value gives
// "logsink.Severity(7)".
std::string String(Severity s);

// A severity name in any case ("warning" gives WARNING). Anything else
// gives -1 and "logsink: invalid severity %q" of the upper-cased text.
struct ParsedSeverity {
  Severity severity;
  core::Error error;
};
ParsedSeverity ParseSeverity(std::string_view text);

// %d and %v print the number, %T "logsink.Severity".
core::FormatArg toFormatArg(const Severity& s);

// The record of one message. The logger core owns it for the length of one
// call; a sink must not keep it (the fatal message store keeps a copy).
struct Meta {
  core::ScopePtr Context;  // carried for record sinks; none from the facade
  platform::LocalTime Time;  // shown in its own zone
  std::string File;  // source path of the reported site, "???" when unknown
  int64_t Line = 0;
  // Call frames between the holder of the record and the reported site (a
  // direct caller of the holder is 1); each delivery step adds one.
  int64_t Depth = 0;
  logsink::Severity Severity = Severity::INFO;
  bool Verbose = false;  // a verbosity-gated INFO message
  int64_t Thread = 0;
  std::shared_ptr<const stackdump::Stack> Stack;  // for record sinks that want one
};

// What a sink's write gives back: the bytes written and the failure.
struct WriteResult {
  int64_t count = 0;
  core::Error error;
};

// A line sink. Both operations may be called from any thread at once; the
// sink serialises its own output. `line` is valid only during Emit.
class Text {
 public:
  virtual ~Text() = default;
  virtual WriteResult Emit(const Meta& meta, std::string_view line) = 0;
  virtual bool Enabled(const Meta& meta) = 0;
};

// A record sink: receives the unformatted message. None exists in the
// program; the interface is the seam for one.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual WriteResult Printf(const Meta& meta, std::string_view format, std::span<const core::FormatArg> args) = 0;
};

// Offered by a record sink that wants a stack on the records it is given.
class StackWanter {
 public:
  virtual ~StackWanter() = default;
  virtual bool WantStack(const Meta& meta) = 0;
};

// The process-wide sink lists, filled while the modules start (start-up
// thread only) and read-only afterwards. Sinks live for the whole process.
void RegisterTextSink(Text* sink);
void RegisterRecordSink(RecordSink* sink);

// Delivers one record to every registered sink, line sinks first, in
// registration order: adds one to meta.Depth, formats and emits the line
// (textPrintf), then hands the record to each record sink, attaching a
// stack first for one that wants it. Gives the largest count any sink wrote
// and the first error, line sinks before record sinks. Every sink is called
// even after an error. Takes no lock; any thread.
WriteResult Printf(Meta& meta, std::string_view format, std::span<const core::FormatArg> args);

// Formats the line for `meta` and emits it to each of `sinks` that takes the
// record. When none takes it and it is not FATAL, nothing is formatted. A
// FATAL record is also offered to the fatal message store. Gives the largest
// count and the first error.
WriteResult textPrintf(const Meta& meta, std::span<Text* const> sinks, std::string_view format,
                       std::span<const core::FormatArg> args);

// The last two decimal digits of d (d >= 0).
void twoDigits(std::string& buffer, int64_t d);
// The decimal digits of d read as unsigned 64-bit, after as many `pad`
// bytes as make at least n bytes; 0 has no digits, so it gives n pads.
void nDigits(std::string& buffer, int n, int64_t d, char pad);

// The first FATAL message of the process: a copy of its record and the
// message part of its line (the newline added by the formatter left off).
class SavedEntry {
 public:
  SavedEntry(const Meta& meta, std::string line, size_t msgStart, size_t msgEnd)
      : meta_(meta), line_(std::move(line)), msgStart_(msgStart), msgEnd_(msgEnd) {}
  const Meta& meta() const { return meta_; }
  std::string_view msg() const { return std::string_view(line_).substr(msgStart_, msgEnd_ - msgStart_); }

 private:
  Meta meta_;
  std::string line_;
  size_t msgStart_;
  size_t msgEnd_;
};
// The kept entry, or null before the first FATAL line. Nothing in the
// program reads it.
const SavedEntry* savedFatalEntry();

// The longest line, newline included.
inline constexpr size_t kMaxLineBytes = 15000;

namespace testonly {
// Replaces the registered sink lists and gives back the previous ones. Call
// while no other thread logs.
struct Sinks {
  std::vector<Text*> text;
  std::vector<RecordSink*> record;
};
Sinks swapSinks(Sinks sinks);
// Empties the fatal message store.
void clearSavedFatalEntry();
}  // namespace testonly

}  // namespace base::logsink
