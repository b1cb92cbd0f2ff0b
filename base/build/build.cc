/*
 * Gathers the stamps linked into the program into one table of cleaned values and renders them as
 * the build time, the client line and the multi-line summary. Init copies the linked pairs into a
 * map and hands it to normalise, which fills the shared table; get looks a stamp up there, and the
 * public functions parse or format what it returns. Init has to run before any reader, since in an
 * unfilled table every stamp reads as empty text rather than as its default. The test-only entry
 * points go through the same normalising and time code.
 */
#include "base/build/build.h"

#include <array>
#include <cstdint>

#include "base/build/stamps.h"
#include "core/format/format.h"
#include "core/text/text.h"
#include "platform/timezone.h"

namespace base::build {
namespace {

// One row of the defaults table. Both views point at string literals, so they stay valid for the
// whole run.
struct StampDefault {
  std::string_view name;
  std::string_view value;
};

// Every stamp the build may link in, with its default.
constexpr std::array<StampDefault, 25> kDefaults = {{
    {"buildIdentity", "redacted@redacted:."},
    {"buildTool", "unknown"},
    {"buildLabel", ""},
    {"buildTimestamp", "0"},
    {"buildTarget", "unknown"},
    {"buildID", "unknown"},
    {"pgoProfile", "unknown"},
    {"protoOverrides", "unknown"},
    {"toolchainExperiments", "unknown"},
    {"changelist", ""},
    {"baselineChangelist", ""},
    {"clientState", "unknown"},
    {"clientBase", "redacted"},
    {"workspaceName", "redacted"},
    {"workspaceSnapshot", "unknown"},
    // Stamped and normalised, but nothing reads them but the workspace
    // record (its id, host and version).
    {"buildWorkingDirectory", "."},
    {"buildClientName", "redacted"},
    {"changelistTime", "0"},
    {"workspaceID", "unknown"},
    {"workspaceHost", "unknown"},
    {"workspaceVersion", "unknown"},
    {"compilationMode", "unknown"},
    {"buildCPU", "unknown"},
    {"versionControl", "unknown"},
    {"buildStatus", "unknown"},
}};

// The stamps after normalisation; written once by Init, read-only after.
std::map<std::string, std::string, std::less<>>& stamps() {
  static std::map<std::string, std::string, std::less<>> s;
  return s;
}

// Returns a reference, so a name outside the table needs a static empty string to refer to. A
// reference to a found value points into the table and dangles once normalise clears it.
const std::string& get(std::string_view name) {
  static const std::string none;
  auto it = stamps().find(name);
  return it == stamps().end() ? none : it->second;
}

// The defaults decide which names exist: a linked name that is not among them is dropped, and one
// that is missing, empty or only white space gets its default. With just buildTool linked as "
// tool ", the table holds "tool" for buildTool and "0" for buildTimestamp.
void normalise(const std::map<std::string, std::string, std::less<>>& linked) {
  std::map<std::string, std::string, std::less<>> defaults;
  for (const StampDefault& d : kDefaults) defaults.emplace(d.name, d.value);
  auto& s = stamps();
  s.clear();
  for (const auto& [name, value] : defaults) {
    auto it = linked.find(name);
    std::string_view v = it == linked.end() ? std::string_view() : core::text::trimSpace(it->second);
    s.emplace(name, v.empty() ? value : std::string(v));
  }
}

int64_t buildSeconds() { return core::text::parseDecimalSaturating(get("buildTimestamp")); }

// Writes the offset as sign, hours and minutes: -28800 seconds are -480 minutes, which give '-',
// 480 / 60 = 08 and 480 % 60 = 00, so "-0800". The sign is split off first because / and % would
// otherwise carry it into the digits.
std::string layout(const platform::ZonedTime& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int offsetMinutes = t.utcOffsetSeconds / 60;
  const int absMinutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  return core::format("%s %2d %04d %02d:%02d:%02d %c%02d%02d", kMonths[(t.month - 1) % 12], t.day, t.year, t.hour,
                      t.minute, t.second, offsetMinutes < 0 ? '-' : '+', absMinutes / 60, absMinutes % 60);
}

// TimePST's layout in `zone`, or in the local zone when `zone` has no data.
std::string timeInZoneText(const std::string& zone) {
  const std::chrono::sys_seconds t = Time();
  auto zoned = platform::timeInZone(zone, t);
  return layout(zoned.ok() ? *zoned : platform::timeInLocalZone(t));
}

}  // namespace

void Init() {
  std::map<std::string, std::string, std::less<>> linked;
  // The array is a weak symbol, so its address is null in a program linked without stamps. The map
  // then stays empty and normalise supplies every default.
  if (varkel_build_stamps != nullptr) {
    for (const LinkedStamp* s = varkel_build_stamps; s->name != nullptr; ++s) {
      // A null value becomes empty text, as a std::string must not be assigned from a null
      // pointer. When a name occurs twice, the later pair wins.
      linked[s->name] = s->value != nullptr ? s->value : "";
    }
  }
  normalise(linked);
}

std::chrono::sys_seconds Time() { return std::chrono::sys_seconds(std::chrono::seconds(buildSeconds())); }

std::string TimePST() { return timeInZoneText("America/Los_Angeles"); }

std::string ClientInfo() {
  const int64_t changelist = core::text::parseDecimalSaturating(get("changelist"));
  const int64_t baseline = core::text::parseDecimalSaturating(get("baselineChangelist"));
  // The parsed numbers are compared, not the texts, so "+7" and "7" count as equal and no baseline
  // is printed.
  const std::string baselinePart = baseline != changelist ? core::format("with baseline %d ", baseline) : "";
  const std::string& state = get("clientState");
  // The whole text has to match: "00" and "10" are both "unknown".
  const char* stateWord = state == "0" ? "modified" : state == "1" ? "mint" : "unknown";
  // The workspace record carries an error exactly when the snapshot is
  // unknown; only then is the workspace left out.
  const std::string& snapshot = get("workspaceSnapshot");
  const std::string workspacePart =
      snapshot != "unknown" ? core::format(" in Wexel workspace %s at snapshot %s", get("workspaceName"), snapshot) : "";
  return core::format("changelist %d %sin a %s client based on %s%s", changelist, baselinePart, stateWord,
                      get("clientBase"), workspacePart);
}

std::string Summary(std::string_view prefix) {
  const Toolchain tc = toolchain();
  std::string out;
  // The seconds go straight from the stamp: no detour through nanoseconds,
  // which would overflow beyond the years 1678 to 2262.
  out += core::format("%sBuilt on %s (%d)\n", prefix, TimePST(), buildSeconds());
  // This line and the next three put a space of their own after the prefix, which indents them
  // under the first line.
  out += core::format("%s at %s\n", prefix, get("buildIdentity"));
  out += core::format("%s as %s\n", prefix, get("buildTarget"));
  out += core::format("%s with %s %s for %s/%s\n", prefix, tc.compiler, tc.version, tc.os, tc.arch);
  out += core::format("%s from %s\n", prefix, ClientInfo());
  // Without a label the line is left out altogether, so the text has eleven lines, or twelve with
  // one.
  if (const std::string& label = get("buildLabel"); !label.empty()) {
    out += core::format("%sBuild label: %s\n", prefix, label);
  }
  out += core::format("%sBuild tool: %s\n", prefix, get("buildTool"));
  out += core::format("%sBuild target: %s\n", prefix, get("buildTarget"));
  out += core::format("%sBuild id: %s\n", prefix, get("buildID"));
  out += core::format("%sBuild CXXFLAGS: %s\n", prefix, get("toolchainExperiments"));
  out += core::format("%sBuilt with PGO profile: %s\n", prefix, get("pgoProfile"));
  out += core::format("%sBuilt with C++ Protobuf OFS overrides: %s\n", prefix, get("protoOverrides"));
  return out;
}

std::string BuildIdentity() { return get("buildIdentity"); }

Toolchain toolchain() {
  // clang defines __GNUC__ as well, so it has to be tested first or it would be reported as g++.
  Toolchain tc;
#if defined(__clang__)
  tc.compiler = "clang++";
  tc.version = __clang_version__;
#elif defined(__GNUC__)
  tc.compiler = "g++";
  tc.version = __VERSION__;
#else
  tc.compiler = "c++";
  tc.version = "unknown";
#endif
#if defined(_WIN32)
  tc.os = "windows";
#elif defined(__linux__)
  tc.os = "linux";
#else
  tc.os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  tc.arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  tc.arch = "arm64";
#else
  tc.arch = "unknown";
#endif
  return tc;
}

// The argument's map type has another comparator than the one normalise takes, so the entries are
// copied across. The table is rebuilt as a whole; nothing of an earlier call remains.
void testonly::initWith(const std::map<std::string, std::string>& linked) {
  normalise(std::map<std::string, std::string, std::less<>>(linked.begin(), linked.end()));
}

std::string testonly::stamp(std::string_view name) { return get(name); }

std::string testonly::timeIn(const std::string& zone) { return timeInZoneText(zone); }

}  // namespace base::build
