#include "base/log/banner.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/varkel/varkel.h"
#include "core/format/format.h"
#include "core/text/text.h"
#include "platform/console.h"
#include "platform/executable.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/timezone.h"

namespace base::log {
namespace {

bool silentInit = false;

// Infof as a Logf: it reports its caller's line, as Infof would.
void infoLogf(std::string_view format, Args args) { logf(1, Severity::INFO, false, false, format, args); }

void writeOut(std::string_view text) {
  (void)platform::writeStandardOutput(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// "PST (currently UTC -08:00)": the zone's abbreviation, or its offset as
// "-0800" when the zone's data gives none.
std::string zoneText(std::chrono::system_clock::time_point now) {
  const platform::ZonedTime z = platform::timeInLocalZone(std::chrono::floor<std::chrono::seconds>(now));
  const int minutes = z.utcOffsetSeconds / 60;
  const char sign = minutes < 0 ? '-' : '+';
  const int abs = minutes < 0 ? -minutes : minutes;
  const std::string name = !z.abbreviation.empty() ? z.abbreviation : core::format("%c%02d%02d", sign, abs / 60, abs % 60);
  return core::format("%s (currently UTC %c%02d:%02d)", name, sign, abs / 60, abs % 60);
}

}  // namespace

void spam(Logf logf) {
  // Each line straight through logf, so that each reports its own line here.
  using detail::args;
  logf("Process id %d", args(state().pid));
  if (auto cwd = platform::currentDirectory(); cwd.ok()) {
    logf("Current working directory %s", args(*cwd));
  } else {
    V(1).Infof("Failed currentDirectory() = %v, %v", std::string(), cwd.error());
  }
  logf("Current timezone is %s", args(zoneText(state().logClock())));
  logf("%s", args(core::text::trimSpace(build::Summary(""))));
  logf("Command line arguments:", {});
  const std::vector<std::string> argv = platform::commandLineArguments();
  for (size_t i = 0; i < argv.size(); ++i) logf(" argv[%d]: '%s'", args(i, argv[i]));
}

void startupHook() {
  if (state().version != nullptr && *state().version) {
    // What the reader makes of these writes does not change the outcome.
    writeOut(state().programName + "\n");
    writeOut(build::Summary("") + "\n");
    platform::exitProcess(0);
  }
  if (!silentInit) spam(&infoLogf);
}

void initBanner() {
  silentInit = false;
  flag::BoolVar(silentInit, "silent_init", false, "No log message on initialization");
  varkel::RegisterInit(&startupHook);
}

}  // namespace base::log
