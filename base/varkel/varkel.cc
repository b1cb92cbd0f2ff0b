// The start-up hook list and the start-up mark.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/toollog/toollog.h"
#include "base/varkel/varkel.h"
#include "platform/thread.h"

namespace base::varkel {
namespace {

// Appended to only by the start-up thread while the modules start; nothing
// reads it in this program, so it has no lock.
std::vector<initFunc>& initFuncList() {
  static std::vector<initFunc> list;
  return list;
}

// 1 once the maker's start-up step has completed; nothing stores to it here.
std::atomic<int32_t> initialized{0};

void startupFlusher() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Flush();
}

}  // namespace

void RegisterInit(Handler hook) {
  // Level 0 is this function, 1 the one that registers.
  const platform::Frame* caller = platform::callerFrame(1);
  initFunc entry{std::move(hook), std::nullopt};
  if (caller != nullptr) entry.caller = *caller;
  initFuncList().push_back(std::move(entry));
}

bool Initialized() { return initialized.load() == 1; }

void Init() {
  RegisterInit([] {
    // Detached: it sleeps, flushes once and ends; nothing waits for it.
    if (auto t = platform::startThread("startup flusher", startupFlusher); t.ok()) t->detach();
  });
  RegisterInit(toollog::Init);
}

const std::vector<initFunc>& testonly::initFuncs() { return initFuncList(); }

void testonly::setInitialized(bool on) { initialized.store(on ? 1 : 0); }

}  // namespace base::varkel
