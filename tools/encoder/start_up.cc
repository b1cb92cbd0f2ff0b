#include "tools/encoder/start_up.h"

#include "base/stackdump/stackdump.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/signals.h"
#include "platform/stacks.h"

namespace encoder {

void startUp(std::string_view scriptTemplate) {
  // First of all, so that no descriptor opened later can become standard
  // output (the WebM would go into it) or standard error.
  platform::prepareStandardStreams();
  // Before any thread starts: the termination signals are blocked here and
  // every later thread inherits the mask.
  platform::installSignalHandling();
  platform::prepareThreadForFaults();
  // Stack capture: the symbol tables are read now, so the fault path never
  // has to, and the probe runs before any module that logs.
  platform::prepareStacks();
  base::stackdump::Init();
  logfacade::Init();
  if (core::Error e = initRecorderScriptTemplate(scriptTemplate); e) {
    platform::writeStandardError(e.message() + "\n");
    platform::exitProcess(2);
  }
}

}  // namespace encoder
