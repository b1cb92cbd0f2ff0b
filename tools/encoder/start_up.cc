#include "tools/encoder/start_up.h"

#include "log/log.h"
#include "platform/console.h"
#include "platform/exit.h"

namespace encoder {

void startUp(std::string_view scriptTemplate) {
  // First of all, so that no descriptor opened later can become standard
  // output (the WebM would go into it) or standard error.
  platform::prepareStandardStreams();
  logfacade::Init();
  if (core::Error e = initRecorderScriptTemplate(scriptTemplate); e) {
    platform::writeStandardError(e.message() + "\n");
    platform::exitProcess(2);
  }
}

}  // namespace encoder
