/*
 * Parses and holds the settings that decide which messages get a stack and which go to standard
 * error. Text enters through the Set methods, which parse all of it before storing, so a rejected
 * text leaves the old value in force. Logging threads then read the locations behind a count and a
 * mutex, the threshold as an atomic, and the two switches as plain bools without synchronization.
 */
#include "base/log/settings.h"

#include "base/log/log.h"
#include "base/log/parse.h"
#include "core/format/format.h"
#include "platform/env.h"
#include "platform/exit.h"

namespace base::log {
namespace {

const core::Error& traceSyntaxError() {
  static const core::Error e = core::Error::New("syntax error: expect file.cc:234");
  return e;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool traceLocation::match(std::string_view path, int64_t atLine) const {
  // The cheap line comparison goes first, so the path is cut only when the numbers agree.
  return atLine == line && baseName(path) == file;
}

ParsedTraceLocation parseTraceLocation(std::string_view text) {
  const std::vector<std::string_view> parts = splitAll(text, ':');
  // "file.cc:12" passes; "file:12" has no dot and "a.cc:1:2" has three parts, so both are syntax
  // errors.
  if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) return {"", 0, traceSyntaxError()};
  auto line = parseDecimal(parts[1]);
  if (!line.ok()) return {"", 0, traceSyntaxError()};
  if (*line < 0) return {"", 0, core::Error::New("negative value for line")};
  return {std::string(parts[0]), *line, core::Error()};
}

core::Error traceLocations::Set(std::string_view text) {
  std::vector<traceLocation> locs;
  for (std::string_view item : splitAll(text, ',')) {
    // Skipping empty items lets "" clear every location and tolerates a stray comma.
    if (item.empty()) continue;
    ParsedTraceLocation parsed = parseTraceLocation(item);
    if (parsed.error) return parsed.error;
    locs.push_back({std::move(parsed.file), parsed.line});
  }
  std::lock_guard lock(mu_);
  // The count changes under the lock, so a reader that sees it non-zero early waits in match until
  // the list is in place.
  locsLen_.store(static_cast<int32_t>(locs.size()), std::memory_order_release);
  locs_ = std::move(locs);
  return core::Error();
}

std::string traceLocations::String() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const traceLocation& l : locs_) {
    if (!out.empty()) out.push_back(',');
    out += core::format("%s:%d", l.file, l.line);
  }
  return out;
}

bool traceLocations::match(std::string_view path, int64_t line) const {
  if (locsLen_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  for (const traceLocation& l : locs_) {
    if (l.match(path, line)) return true;
  }
  return false;
}

core::Error severityFlag::Set(std::string_view text) {
  if (logsink::ParsedSeverity named = logsink::ParseSeverity(text); named.error.ok()) {
    value_.store(static_cast<int32_t>(named.severity));
    return core::Error();
  }
  auto n = parseDecimal(text);
  if (!n.ok()) return n.error();
  // With four severities "3" is accepted, while "4" and "-1" reach this error.
  if (*n < 0 || *n >= logsink::kNumSeverities) {
    return core::errorf("Severity %d out of range (min %d, max %d).", *n, 0, logsink::kNumSeverities - 1);
  }
  value_.store(static_cast<int32_t>(*n));
  return core::Error();
}

traceLocations& backtraceAt() {
  // Never destroyed, since threads may still log while the process ends.
  static traceLocations* locations = new traceLocations();
  return *locations;
}

severityFlag& stderrThreshold() {
  static severityFlag* threshold = new severityFlag(logsink::Severity::ERROR);
  return *threshold;
}

bool& logtostderr() {
  static bool value = false;
  return value;
}

bool& alsologtostderr() {
  static bool value = false;
  return value;
}

bool envBool(const std::string& name) {
  const std::optional<std::string> text = platform::getEnv(name);
  if (!text || text->empty()) return false;
  auto value = flag::parseBool(*text);
  if (!value.ok()) platform::stop(core::format("log: error parsing %s=%q: %v", name, *text, value.error()));
  return *value;
}

}  // namespace base::log
