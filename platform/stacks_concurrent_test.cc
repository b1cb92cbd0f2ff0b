// The frame cache under many threads at once (run under ThreadSanitizer
// too): every thread sees the same frames for the same call site.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/stacks.h"

namespace platform {
namespace {

[[gnu::noinline]] const Frame* site() { return callerFrame(0); }

TEST(FrameCache, ManyThreadsLookingUpAtOnceGetTheSameFrames) {
  // As at start-up: the debug information is opened before threads start.
  prepareStacks();
  constexpr int kThreads = 8;
  std::vector<const Frame*> seen(kThreads);
  std::vector<std::string> walked(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Frame* f = site();
        if (i == 0) seen[t] = f;
        if (f != seen[t]) seen[t] = nullptr;
        uintptr_t pcs[16];
        size_t n = returnAddresses(pcs, 0);
        auto frames = walkFrames(std::span<const uintptr_t>(pcs, n));
        walked[t] = frames.empty() ? "" : frames[0].function;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_NE(seen[t], nullptr);
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen[t]->function, "varkel3/platform.site");
    EXPECT_EQ(walked[t], walked[0]);
  }
}

}  // namespace
}  // namespace platform
