#include "tools/encoder/start_up.h"

#include <string>

#include "base/build/build.h"
#include "base/demangle/demangle.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/securityhook/securityhook.h"
#include "base/stackdump/stackdump.h"
#include "base/varkel/varkel.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/executable.h"
#include "platform/exit.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "platform/stacks.h"
#include "tools/encoder/browser_launch.h"

namespace encoder {
namespace {

std::string programPath(std::span<char* const> args) {
  if (!args.empty() && args[0] != nullptr) return args[0];
  auto self = platform::executablePath();
  return self.ok() ? *self : std::string();
}

}  // namespace

void startUp(std::span<char* const> args, std::string_view scriptTemplate) {
  // First of all, so that no descriptor opened later can become standard
  // output (the WebM would go into it) or standard error.
  platform::prepareStandardStreams();
  // Before any thread starts (the signal handling starts some): a new
  // namespace reaches only the calling thread and those it starts later,
  // and a new user namespace is refused to a process with several threads.
  isolateLaunchNetwork();
  // Before any thread starts: the termination signals are blocked here and
  // every later thread inherits the mask.
  platform::installSignalHandling();
  platform::prepareThreadForFaults();
  // Before any thread starts: the frames, their requests and the splitter's
  // blocks are large buffers, and the memory of each must go when it does.
  platform::returnLargeBlocksAtOnce();
  // Before any other module of the base library: they read the stamps.
  base::build::Init();
  base::demangle::Init();
  // Stack capture: the symbol tables are read now, so the fault path never
  // has to, and the probe runs before any module that logs.
  platform::prepareStacks();
  base::stackdump::Init();
  // The flag registry names declarers by reading the stack, so it comes
  // after the stack capture's set-up; every later module may declare flags.
  const std::string path = programPath(args);
  base::flag::Init(path);
  base::securityhook::Init();
  base::varkel::Init();
  // The levelled logger: after the flush registry, whose handlers it
  // registers; its environment, flags, sinks, flush task, and last the
  // process exit function, so that every stop before it flushes nothing.
  base::log::Init(path);
  logfacade::Init();
  if (core::Error e = initRecorderScriptTemplate(scriptTemplate); e) platform::stop(e.message());
}

void startUp(std::string_view scriptTemplate) { startUp(std::span<char* const>(), scriptTemplate); }

}  // namespace encoder
