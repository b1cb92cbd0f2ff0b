// The program's small logging front end (namespace logfacade: `log` would
// collide with ::log from the C library).
//
// Every message goes through Output, which picks one of three routes in a
// fixed order: the levelled logger of the base library when useVarkel is
// set, a structured logger when useStructured is set, and otherwise one
// plain line on standard error:
//
//   W0307 09:05:02.123456  4242 main.cc:57] message
//
// (severity letter, local month-day and time to the microsecond, process id
// right-aligned in at least five columns, base file name and line of the
// call site, the message). Nothing in the program sets either switch, so in
// practice every message is a plain line. All functions may be called from
// any thread at any time; lines from concurrent calls never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/format/format.h"
#include "platform/clock.h"

namespace logfacade {

// A format string and the call site it was written at. Built implicitly from
// the text at the call of a public entry (Warnf, Errorf, their Skip forms or
// Output), so the site is the caller's line. When one of those entries hands
// it to the next layer down it goes as is (handedOn), and `handovers` counts
// the layers it has passed: the carried site lies handovers + 1 frames above
// Output, which is how Output tells whether a depth names it.
struct FormatWithSite {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatWithSite(const S& text, std::source_location where = std::source_location::current())
      : format(text), site(where) {}

  FormatWithSite handedOn() const {
    FormatWithSite next = *this;
    ++next.handovers;
    return next;
  }

  std::string_view format;
  std::source_location site;
  int handovers = 0;
};

// The levelled logger of the base library, as the first route sees it.
// Each depth counts call levels above the caller of the method (0: that
// caller itself), the way the levelled logger's own depth forms count, so
// that the method names the site Output was asked to report. The program's
// route goes to the base library (VarkelLogger below); tests may put another
// one in its place. Args are only valid during the call.
class LevelledLogger {
 public:
  virtual ~LevelledLogger() = default;
  virtual void InfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) = 0;
  // Whether verbosity `verbosity` is enabled for the site `depth` levels up.
  virtual bool VDepth(int depth, int64_t verbosity) = 0;
  // INFO marked verbose, after VDepth said yes for the same site.
  virtual void VerboseInfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) = 0;
  virtual void WarningDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) = 0;
  virtual void ErrorDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) = 0;
  // Logs and ends the process; does not return.
  virtual void FatalDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) = 0;
};

// The base library's levelled logger behind the first route.
LevelledLogger& varkelLogger();

// A structured levelled logger (levels: 0 info, 1 warning, 2 error, 5
// fatal). The program has no implementation; only the interface exists so
// the second route has a shape.
class StructuredLogger {
 public:
  struct Field {
    std::string_view key;
    int64_t value;
  };
  virtual ~StructuredLogger() = default;
  // A logger like this one whose reported call site is `depth` frames
  // further up.
  virtual std::shared_ptr<StructuredLogger> WithCallerSkip(int depth) const = 0;
  virtual void Log(int level, std::string_view message, Field field) = 0;
};

// Start-up step of this module, called once from the program's start-up
// function before other threads log: standard error becomes the writer and
// the vmodule table is read from OSTREL_VMODULE (unset or empty: no entry,
// so no message with verbosity above 0 is shown).
void Init();

namespace detail {
template <class... Args>
std::vector<core::FormatArg> toArgs(const Args&... args) {
  using core::toFormatArg;
  return std::vector<core::FormatArg>{toFormatArg(args)...};
}
void output(int depth, int64_t verbosity, char32_t severity, const FormatWithSite& format,
            const std::vector<core::FormatArg>& args);
}  // namespace detail

// Logs one message with severity 'I', 'W', 'E' or 'F'; never fails. Depth
// counts frames above Output: 1 is the function that called Output, 2 its
// caller. Verbosity 0 or below is always shown; above 0 only where the
// vmodule table allows it for the site's directory. Without arguments the
// format is printed verbatim ("%v" stays "%v"). The site is the frame the
// depth names, counting calls expanded inline as frames; one that cannot be
// named (beyond the stack, or without debug information) is "???:0". When
// the depth names the line where `format` was written (see FormatWithSite),
// no stack is walked.
template <class... Args>
void Output(int depth, int64_t verbosity, char32_t severity, FormatWithSite format, const Args&... args) {
  detail::output(depth, verbosity, severity, format, detail::toArgs(args...));
}

// The Skip forms report the site `skip` frames above their caller (0: the
// caller itself); each layer adds its own frame on the way to Output.
template <class... Args>
void VlogWarnfSkip(int64_t verbosity, int skip, FormatWithSite format, const Args&... args) {
  Output(skip + 2, verbosity, U'W', format.handedOn(), args...);
}
template <class... Args>
void WarnfSkip(int skip, FormatWithSite format, const Args&... args) {
  VlogWarnfSkip(0, skip + 1, format.handedOn(), args...);
}
// A warning reported at the line that calls Warnf.
template <class... Args>
void Warnf(FormatWithSite format, const Args&... args) {
  WarnfSkip(1, format.handedOn(), args...);
}

template <class... Args>
void VlogErrorfSkip(int64_t verbosity, int skip, FormatWithSite format, const Args&... args) {
  Output(skip + 2, verbosity, U'E', format.handedOn(), args...);
}
template <class... Args>
void ErrorfSkip(int skip, FormatWithSite format, const Args&... args) {
  VlogErrorfSkip(0, skip + 1, format.handedOn(), args...);
}
// An error reported at the line that calls Errorf.
template <class... Args>
void Errorf(FormatWithSite format, const Args&... args) {
  ErrorfSkip(1, format.handedOn(), args...);
}

// Replaces the vmodule table with the one `setting` describes
// (calculateVmoduleMap); readers see the old or the new table, never a mix.
void SetVmodule(std::string_view setting);

// "MMDD hh:mm:ss.uuuuuu" of a time already broken down in its own zone;
// the microseconds are truncated, not rounded.
std::string TimeForLog(const platform::LocalTime& time);

// The vmodule table of "key=level,key=level": items split at every ","
// and each at every "="; an item without exactly two parts is skipped. The
// key is trimmed of surrounding white space; the level is read exactly as
// written, an optional sign and decimal digits (anything else gives 0, a
// value beyond int64 the nearest limit). A later key replaces an earlier.
std::map<std::string, int64_t> calculateVmoduleMap(std::string_view setting);

// Whether vmodule key `key` selects directory name `dir`: a key ending in
// "*" selects every name that starts with the key without that last "*";
// any other key only the same name.
bool vmoduleKeyMatches(std::string_view key, std::string_view dir);

// A call site as far as it is known.
struct CallSite {
  std::string_view path;  // as the build recorded it, "/"-separated
  int line = 0;
  bool known = false;
};

struct FileLine {
  std::string file;  // base name, or "???" for an unknown site
  int line = 0;
  bool shown = false;
};

// The base file name and line to print for `site`, and whether a message of
// `verbosity` from there is shown: always for verbosity 0 or below; above 0
// only when an entry of the vmodule table selects the directory holding the
// file (the path part just before the base name) with a level at least
// `verbosity`. A path without "/" has no directory and is never shown above 0.
FileLine fileLineHelper(int64_t verbosity, const CallSite& site);

// One plain line, newline included: "%c%s %5d %s:%d] %s\n" of severity,
// TimeForLog(time), pid, file, line and message.
std::string formatLine(char32_t severity, const platform::LocalTime& time, int64_t pid, std::string_view file,
                       int line, std::string_view message);

// Test-only: swaps the logger's writer, prefix and route switches, which
// the program never changes, and returns the previous ones. Not for program
// code; call it while no other thread logs.
namespace testonly {
struct Routes {
  std::function<void(std::string_view)> writer;
  std::string prefix;
  bool useVarkel = false;
  LevelledLogger* levelled = nullptr;  // null: varkelLogger()
  bool useStructured = false;
  std::shared_ptr<StructuredLogger> structuredLogger;
};
Routes swapRoutes(Routes routes);
}  // namespace testonly

}  // namespace logfacade
