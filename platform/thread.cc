#include "platform/thread.h"

#include <atomic>
#include <string>
#include <system_error>

#include "platform/fault_support.h"
#include "platform/signals.h"

namespace platform {
namespace {

std::atomic<int> startsAllowed{-1};

bool takeStartPermit() {
  int n = startsAllowed.load();
  while (n >= 0) {
    if (n == 0) return false;
    if (startsAllowed.compare_exchange_weak(n, n - 1)) return true;
  }
  return true;
}

}  // namespace

core::Result<std::thread> startThread(std::string_view name, std::function<void()> body) {
  const std::string what = "start " + std::string(name) + " thread";
  if (!takeStartPermit()) return core::Error::New(what + ": resource temporarily unavailable");
  try {
    // No catch around the body: an exception that escapes it must reach
    // std::terminate while the thrower's frames are still on the stack, and
    // the fault path's terminate handler (platform/signals.h) reports it
    // with them.
    return std::thread([name = std::string(name), body = std::move(body)] {
      internal::setCurrentThreadName(name);
      prepareThreadForFaults();
      body();
    });
  } catch (const std::system_error& e) {
    return core::Error::New(what + ": " + e.code().message());
  }
}

void testonly::failThreadStartsAfter(int allowed) { startsAllowed.store(allowed < 0 ? -1 : allowed); }

}  // namespace platform
