// The program's start-up, then the start-up step that this program never
// has: the start-up mark set and every start-up hook run in order. For
// logger_banner_test, which starts it with the arguments the banner is to
// show and these settings in the environment:
//   BANNER_HELPER_FLAGS       "name=value ..." set on the process flag set,
//                             as a parsed command line would set them
//   BANNER_HELPER_CLOCK       the logger's clock, fixed at these Unix seconds
//   BANNER_HELPER_REMOVE_CWD  when set, the working directory is removed first
// A flush handler registered before the start-up writes "flushed" to
// standard error when the exit function runs it. The helper ends with
// status 0 after the hooks, unless a hook ends it first.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/varkel/varkel.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "tools/encoder/start_up.h"

namespace {

std::chrono::system_clock::time_point fixedTime;
std::chrono::system_clock::time_point fixedClock() { return fixedTime; }

}  // namespace

int main(int argc, char** argv) {
  base::varkel::OnFlush([] { (void)platform::writeStandardError("flushed\n"); });
  encoder::startUp(std::span<char* const>(argv, static_cast<size_t>(argc)));

  std::istringstream flags(platform::getEnv("BANNER_HELPER_FLAGS").value_or(""));
  for (std::string item; flags >> item;) {
    const size_t eq = item.find('=');
    auto& formal = base::flag::processFlagSet().formal();
    const auto it = formal.find(item.substr(0, eq));
    if (eq == std::string::npos || it == formal.end() || it->second.value->Set(item.substr(eq + 1))) {
      platform::stop("logger_banner_helper: bad flag " + item);
    }
  }
  if (auto clock = platform::getEnv("BANNER_HELPER_CLOCK")) {
    fixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(*clock)));
    base::log::state().logClock = &fixedClock;
  }
  if (platform::getEnv("BANNER_HELPER_REMOVE_CWD")) std::filesystem::remove(std::filesystem::current_path());

  base::varkel::testonly::setInitialized(true);
  for (const base::varkel::initFunc& hook : base::varkel::testonly::initFuncs()) hook.f();
  platform::exitProcess(0);
}
