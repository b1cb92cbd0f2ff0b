#include "log/log.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/text/text.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/stacks.h"

namespace logfacade {

namespace {

using VmoduleMap = std::map<std::string, int64_t>;

void writeToStandardError(std::string_view line) {
  // A log line that cannot be written has nowhere else to go.
  (void)platform::writeStandardError(line);
}

struct Logger {
  // Read side: the route switches and the prefix. Write side: the pid
  // lookup and the whole of one line, so lines never interleave.
  std::shared_mutex lock;
  int64_t pid = 0;  // looked up once, under the write lock
  std::function<void(std::string_view)> writer = writeToStandardError;
  std::string prefix;
  // Replaced as a whole and read without the lock; a published table is
  // never changed.
  std::atomic<std::shared_ptr<const VmoduleMap>> vmoduleMap{std::make_shared<const VmoduleMap>()};
  std::shared_ptr<StructuredLogger> structuredLogger;
  bool useStructured = false;
  bool useVarkel = false;
  // Another levelled logger in place of the base library's; tests only.
  LevelledLogger* levelled = nullptr;
};

// Built on first use, so logging before Init (or from another module's
// start-up) still finds a working logger writing to standard error.
Logger& logger() {
  static Logger instance;
  return instance;
}

// The levels of the structured logger by severity; other letters are info.
constexpr int structuredLevel(char32_t severity) {
  switch (severity) {
    case U'W': return 1;
    case U'E': return 2;
    case U'F': return 5;
    default: return 0;
  }
}

bool shouldUseVarkel() {
  std::shared_lock read(logger().lock);
  return logger().useVarkel;
}

bool shouldUseStructured() {
  std::shared_lock read(logger().lock);
  return logger().useStructured;
}

std::string prefixed(std::string_view format) {
  std::shared_lock read(logger().lock);
  std::string message = logger().prefix;
  message.append(format);
  return message;
}

// The site `depth` frames above Output, for detail::output. The frame where
// the format was written is known without a stack walk.
CallSite siteAt(int depth, const FormatWithSite& format) {
  if (depth == format.handovers + 1) {
    return CallSite{format.site.file_name(), static_cast<int>(format.site.line()), true};
  }
  // Level 0 is siteAt, 1 detail::output, 2 Output.
  const platform::Frame* frame = depth < 0 ? nullptr : platform::callerFrame(depth + 2);
  if (frame == nullptr || frame->file.empty()) return CallSite{};
  return CallSite{frame->file, frame->line, true};
}

// The prefix is added here; the arguments are left to the levelled
// logger's own formatting. Depth counts levels above detail::output, the
// caller; each method is handed one more for this function's own level.
void outputVarkel(int depth, int64_t verbosity, char32_t severity, std::string_view format,
                  const std::vector<core::FormatArg>& args) {
  LevelledLogger* levelled;
  {
    std::shared_lock read(logger().lock);
    levelled = logger().levelled;
  }
  if (levelled == nullptr) levelled = &varkelLogger();
  const std::string message = prefixed(format);
  switch (severity) {
    case U'I':
      if (verbosity <= 0) {
        levelled->InfoDepthf(depth + 1, message, args);
      } else if (levelled->VDepth(depth + 1, verbosity)) {
        levelled->VerboseInfoDepthf(depth + 1, message, args);
      }
      return;
    case U'W': levelled->WarningDepthf(depth + 1, message, args); return;
    case U'E': levelled->ErrorDepthf(depth + 1, message, args); return;
    case U'F': levelled->FatalDepthf(depth + 1, message, args); return;
    default: return;
  }
}

void outputStructured(int depth, char32_t severity, std::string_view format, const std::vector<core::FormatArg>& args) {
  std::string message = prefixed(format);
  if (!args.empty()) message = core::formatArgs(message, args);
  Logger& l = logger();
  // Held until the structured logger returns, as a plain line holds it
  // for its write.
  std::unique_lock write(l.lock);
  if (l.pid == 0) l.pid = platform::processId();
  if (l.structuredLogger == nullptr) return;
  l.structuredLogger->WithCallerSkip(depth)->Log(structuredLevel(severity), message, {"pid", l.pid});
}

}  // namespace

void Init() {
  {
    std::unique_lock write(logger().lock);
    logger().writer = writeToStandardError;
  }
  // The structured levels are a constant table (structuredLevel); nothing to
  // build at start-up.
  SetVmodule(platform::getEnv("OSTREL_VMODULE").value_or(""));
}

void detail::output(int depth, int64_t verbosity, char32_t severity, const FormatWithSite& format,
                    const std::vector<core::FormatArg>& args) {
  // A log call never fails its caller, whatever a writer or an allocation
  // does.
  try {
    if (shouldUseVarkel()) {
      // One more level: this function's own, between Output and the route.
      outputVarkel(depth + 1, verbosity, severity, format.format, args);
      return;
    }
    const FileLine where = fileLineHelper(verbosity, siteAt(depth, format));
    if (!where.shown) return;
    if (shouldUseStructured()) {
      outputStructured(depth, severity, format.format, args);
      return;
    }
    std::string message = prefixed(format.format);
    // The time is the moment of the call, not of getting the lock.
    const platform::LocalTime now = platform::localTime(std::chrono::system_clock::now());
    if (!args.empty()) message = core::formatArgs(message, args);

    Logger& l = logger();
    std::unique_lock write(l.lock);
    if (l.pid == 0) l.pid = platform::processId();
    l.writer(formatLine(severity, now, l.pid, where.file, where.line, message));
  } catch (...) {
  }
}

void SetVmodule(std::string_view setting) {
  logger().vmoduleMap.store(std::make_shared<const VmoduleMap>(calculateVmoduleMap(setting)));
}

std::string TimeForLog(const platform::LocalTime& time) {
  return core::format("%02d%02d %02d:%02d:%02d.%06d", time.month, time.day, time.hour, time.minute, time.second,
                      time.nanosecond / 1000);
}

std::map<std::string, int64_t> calculateVmoduleMap(std::string_view setting) {
  std::map<std::string, int64_t> table;
  // Splitting at every separator: "" is one empty item and ",," three.
  size_t start = 0;
  while (true) {
    const size_t comma = setting.find(',', start);
    const std::string_view item = setting.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.find('=', eq + 1) == std::string_view::npos) {
      table[std::string(core::text::trimSpace(item.substr(0, eq)))] = core::text::parseDecimalSaturating(item.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return table;
}

bool vmoduleKeyMatches(std::string_view key, std::string_view dir) {
  if (key.ends_with('*')) return dir.starts_with(key.substr(0, key.size() - 1));
  return key == dir;
}

FileLine fileLineHelper(int64_t verbosity, const CallSite& site) {
  FileLine out;
  out.shown = verbosity <= 0;
  if (!site.known) {
    out.file = "???";
    return out;
  }
  out.line = site.line;
  const size_t slash = site.path.rfind('/');
  if (slash == std::string_view::npos) {
    out.file = std::string(site.path);
    return out;
  }
  out.file = std::string(site.path.substr(slash + 1));
  if (verbosity > 0) {
    const std::shared_ptr<const VmoduleMap> table = logger().vmoduleMap.load();
    const size_t before = slash == 0 ? std::string_view::npos : site.path.rfind('/', slash - 1);
    const size_t dirStart = before == std::string_view::npos ? 0 : before + 1;
    const std::string_view dir = site.path.substr(dirStart, slash - dirStart);
    out.shown = false;
    for (const auto& [key, level] : *table) {
      if (level >= verbosity && vmoduleKeyMatches(key, dir)) {
        out.shown = true;
        break;
      }
    }
  }
  return out;
}

std::string formatLine(char32_t severity, const platform::LocalTime& time, int64_t pid, std::string_view file,
                       int line, std::string_view message) {
  return core::format("%c%s %5d %s:%d] %s\n", severity, TimeForLog(time), pid, file, line, message);
}

testonly::Routes testonly::swapRoutes(Routes routes) {
  Logger& l = logger();
  std::unique_lock write(l.lock);
  std::swap(l.writer, routes.writer);
  std::swap(l.prefix, routes.prefix);
  std::swap(l.useVarkel, routes.useVarkel);
  std::swap(l.levelled, routes.levelled);
  std::swap(l.useStructured, routes.useStructured);
  std::swap(l.structuredLogger, routes.structuredLogger);
  return routes;
}

}  // namespace logfacade
