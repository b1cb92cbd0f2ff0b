// The base library's start-up, then the start-up step that this program
// never has: the start-up mark set and every start-up hook run in order.
// For banner_test, which starts it with the arguments the banner is to show
// and these settings in the environment:
//   LOG_PROBE_FLAGS       "name=value ..." set on the process flag set, as a
//                         parsed command line would set them
//   LOG_PROBE_CLOCK       the logger's clock, fixed at these Unix seconds
//   LOG_PROBE_REMOVE_CWD  when set, the working directory is removed first
// A flush handler registered before the start-up writes "flushed" to
// standard error when the exit function runs it. The probe ends with
// status 0 after the hooks, unless a hook ends it first.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/build/build.h"
#include "base/demangle/demangle.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "base/varkel/varkel.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/signals.h"
#include "platform/stacks.h"

namespace {

std::chrono::system_clock::time_point fixedTime;
std::chrono::system_clock::time_point fixedClock() { return fixedTime; }

}  // namespace

int main(int, char** argv) {
  base::varkel::OnFlush([] { (void)platform::writeStandardError("flushed\n"); });
  // The program's own start-up order, less what the logger does not need.
  platform::prepareStandardStreams();
  platform::installSignalHandling();
  platform::prepareThreadForFaults();
  base::build::Init();
  base::demangle::Init();
  platform::prepareStacks();
  base::stackdump::Init();
  base::flag::Init(argv[0]);
  base::varkel::Init();
  base::log::Init(argv[0]);

  std::istringstream flags(platform::getEnv("LOG_PROBE_FLAGS").value_or(""));
  for (std::string item; flags >> item;) {
    const size_t eq = item.find('=');
    auto& formal = base::flag::processFlagSet().formal();
    const auto it = formal.find(item.substr(0, eq));
    if (eq == std::string::npos || it == formal.end() || it->second.value->Set(item.substr(eq + 1))) {
      platform::stop("log_probe: bad flag " + item);
    }
  }
  if (auto clock = platform::getEnv("LOG_PROBE_CLOCK")) {
    fixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(*clock)));
    base::log::state().logClock = &fixedClock;
  }
  if (platform::getEnv("LOG_PROBE_REMOVE_CWD")) std::filesystem::remove(std::filesystem::current_path());

  base::varkel::testonly::setInitialized(true);
  for (const base::varkel::initFunc& hook : base::varkel::testonly::initFuncs()) hook.f();
  platform::exitProcess(0);
}
