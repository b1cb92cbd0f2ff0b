#include "base/log/banner.h"

#include "base/flag/flag.h"
#include "base/varkel/varkel.h"

namespace base::log {
namespace {

bool silentInit = false;

// Runs after the command line has been parsed, which this program never
// does; what it prints comes with the log files.
void startupHook() {}

}  // namespace

void initBanner() {
  silentInit = false;
  flag::BoolVar(silentInit, "silent_init", false, "No log message on initialization");
  varkel::RegisterInit(&startupHook);
}

}  // namespace base::log
