#include "platform/exit.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {

// The OS's immediate end of the process, in exit_<os>.cc.
[[noreturn]] void endProcessNow(int status);

namespace {

struct ExitState {
  std::mutex mu;
  std::condition_variable never;
  std::vector<std::function<void(int)>> hooks;
  bool exiting = false;
};

ExitState& state() {
  static ExitState s;
  return s;
}

thread_local bool inExitHooks = false;

}  // namespace

void addExitHook(std::function<void(int status)> hook) {
  std::lock_guard lock(state().mu);
  state().hooks.push_back(std::move(hook));
}

void exitProcess(int status) {
  if (inExitHooks) endProcessNow(status);
  std::vector<std::function<void(int)>> hooks;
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
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)(status);
  endProcessNow(status);
}

}  // namespace platform
