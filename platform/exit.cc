#include "platform/exit.h"

#include <atomic>
#include <condition_variable>
#include <memory>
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
};

// Filled once and never freed: the fault watcher reads it without a lock,
// at any moment, even while the faulting thread holds the exit lock.
std::atomic<const std::function<void()>*> exitFunctionSlot{nullptr};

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
  if (inExitHooks) {
    (void)writeStandardError("fatal error: exit hook invoked exit\n");
    endProcessNow(2);
  }
  {
    std::unique_lock lock(state().mu);
    if (state().exiting) {
      // The first caller is running the hooks and will end the process,
      // this thread with it; the wait ends there.
      state().never.wait(lock, [] { return false; });
    }
    state().exiting = true;
  }
  inExitHooks = true;
  // One at a time off the list, so each runs at most once, hooks added by a
  // hook run too, and the order stays last added first.
  for (;;) {
    Hook hook;
    {
      std::lock_guard lock(state().mu);
      if (state().hooks.empty()) break;
      hook = std::move(state().hooks.back());
      state().hooks.pop_back();
    }
    if (status == 0 || hook.runsOnFailure) hook.run(status);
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
  auto fresh = std::make_unique<const std::function<void()>>(std::move(exitFunction));
  const std::function<void()>* empty = nullptr;
  if (exitFunctionSlot.compare_exchange_strong(empty, fresh.get())) {
    fresh.release();
    return;
  }
  stop("VarkelRegisterExitFunction called more than once");
}

std::function<void()> registeredExitFunction() {
  const std::function<void()>* f = exitFunctionSlot.load(std::memory_order_acquire);
  return f ? *f : std::function<void()>();
}

}  // namespace platform
