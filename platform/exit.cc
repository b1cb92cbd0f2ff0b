#include "platform/exit.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"

namespace platform {

// The OS's immediate end of the process, in exit_<os>.cc.
[[noreturn]] void endProcessNow(int status);

namespace {

struct Hook {
  std::function<void(int)> run;
  bool runsOnFailure = true;
};

struct ExitState {
  std::mutex mu;
  std::condition_variable never;
  std::vector<Hook> hooks;
  bool exiting = false;
  std::function<void()> exitFunction;
};

ExitState& state() {
  static ExitState s;
  return s;
}

thread_local bool inExitHooks = false;

}  // namespace

void addExitHook(std::function<void(int status)> hook, bool runsOnFailure) {
  std::lock_guard lock(state().mu);
  state().hooks.push_back(Hook{std::move(hook), runsOnFailure});
}

void exitProcess(int status) {
  if (inExitHooks) endProcessNow(status);
  std::vector<Hook> hooks;
  {
    std::unique_lock lock(state().mu);
    if (state().exiting) {
      // The first caller is running the hooks and will end the process,
      // this thread with it; the wait ends there.
      state().never.wait(lock, [] { return false; });
    }
    state().exiting = true;
    hooks.swap(state().hooks);
  }
  inExitHooks = true;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (status == 0 || it->runsOnFailure) it->run(status);
  }
  endProcessNow(status);
}

void stop(std::string_view message) {
  std::string text(message);
  text += '\n';
  (void)writeStandardError(text);
  exitProcess(2);
}

void VarkelRegisterExitFunction(std::function<void()> exitFunction) {
  {
    std::lock_guard lock(state().mu);
    if (!state().exitFunction) {
      state().exitFunction = std::move(exitFunction);
      return;
    }
  }
  stop("VarkelRegisterExitFunction called more than once");
}

std::function<void()> registeredExitFunction() {
  std::lock_guard lock(state().mu);
  return state().exitFunction;
}

}  // namespace platform
