#include "tools/encoder/start_up.h"

#include "base/log/log.h"
#include "log/log.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/exit.h"

namespace encoder {

void startUp(std::string_view scriptTemplate) {
  // First of all, so that no descriptor opened later can become standard
  // output (the WebM would go into it) or standard error.
  platform::prepareStandardStreams();
  const std::vector<std::string> args = platform::commandLine();
  const std::string programPath = args.empty() ? std::string() : args[0];
  // The levelled logger: its environment, flags, sinks, flush task, and
  // last the process exit function, so every stop before it flushes nothing.
  base::log::Init(programPath);
  logfacade::Init();
  if (core::Error e = initRecorderScriptTemplate(scriptTemplate); e) {
    platform::writeStandardError(e.message() + "\n");
    platform::exitProcess(2);
  }
}

}  // namespace encoder
