// The logger's start-up steps that declare flags, in a unit of their own:
// naming each flag's declarer reads the debug information of the unit that
// declares it, at every start, and the rest of the logger's units would
// double what is read.
#include <filesystem>
#include <string>

#include "base/flag/flag.h"
#include "base/log/banner.h"
#include "base/log/exit.h"
#include "base/log/files.h"
#include "base/log/log.h"
#include "base/log/settings.h"
#include "base/log/sinks.h"
#include "base/log/verbosity.h"
#include "base/logdebug/logdebug.h"
#include "platform/env.h"
#include "platform/console.h"

namespace base::log {
namespace {

// The fatal hook's form of Fatalf, reporting the hook's caller.
void fatalHook(std::string_view format, Args args) { fatalf(1, format, args); }

}  // namespace

void Init(std::string_view programPath) {
  ModuleState& s = state();
  // Module state and the file flags.
  s.pid = platform::processId();
  s.maxLogFileBytes = megabytesToBytes(envUint64("VARKEL_MAX_LOG_MB", 200));
  s.logDir = &flag::String("log_dir", platform::getEnv("VARKEL_LOG_DIR").value_or(""),
                           "If non-empty, write log files in this directory");
  s.logLink = &flag::String("log_link", "", "If non-empty, add symbolic links in this directory to the log files");
  s.logbuflevel = &flag::Int("logbuflevel", 0,
                             "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means "
                             "buffer INFO only; ...). Has limited applicability on non-prod platforms.");
  s.programName = std::filesystem::path(programPath).filename().string();
  s.version = &flag::Bool("version", false, "print version and build info and exit");
  // The fatal hook.
  logdebug::fatalHook = &fatalHook;
  // The disk switch.
  s.disableLogToDisk = &flag::Bool("disable_log_to_disk", false,
                                   "Disable logging to local disk (not including binary logging)");

  initHostAndUser();
  registerSinks();
  initSettings();
  initBanner();
  installExitFunction();
}

void initSettings() {
  verboseFlags& v = verbosity();
  v.installCache();
  flag::Var(v.level(), "v", "log level for V logs");
  static vModuleFlag* vmodule = new vModuleFlag(&v);
  flag::Var(*vmodule, "vmodule", "comma-separated list of pattern=N settings for file-filtered logging");
  flag::Var(backtraceAt(), "log_backtrace_at", "when logging hits line file:N, emit a stack trace");

  if (auto text = platform::getEnv("VARKEL_STDERRTHRESHOLD"); text && !text->empty()) {
    if (core::Error e = stderrThreshold().Set(*text); e) {
      Exitf("Invalid VARKEL_STDERRTHRESHOLD value %q: %v.", *text, e);
    }
  }

  const bool toStderr = envBool("VARKEL_LOGTOSTDERR");
  flag::BoolVar(logtostderr(), "logtostderr", toStderr, "log to standard error instead of files");
  const bool alsoToStderr = envBool("VARKEL_ALSOLOGTOSTDERR");
  flag::BoolVar(alsologtostderr(), "alsologtostderr", alsoToStderr, "log to standard error as well as files");
  flag::Var(stderrThreshold(), "stderrthreshold", "logs at or above this threshold go to stderr");
}

}  // namespace base::log
