// Test support: polls a condition until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace platform::testing {

// Whether `done()` became true within `limit`, asked every 20 ms and once
// more at the end.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace platform::testing
