#include "base/log/exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "base/log/log.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The exit flush runs once per process, so one test walks through every
// caller: the first flushes, the fatal path's entry does not wait, a later
// caller gives up when the flush outlasts its wait, and one that sees the
// flush end waits once more before it returns.
TEST(ExitFunction, OnlyTheFirstCallerFlushesLaterOnesWait) {
  std::atomic<int> extraRuns{0};
  std::atomic<bool> flushing{false};
  testonly::setExtraExitFlusher([&] {
    flushing.store(true);
    ++extraRuns;
    std::this_thread::sleep_for(1s);
  });
  ::testing::internal::CaptureStderr();

  testonly::setLaterCallerWait(300ms);
  const auto start = Clock::now();
  std::thread first([] { flushVarkelExitFunction(); });
  while (!flushing.load()) std::this_thread::sleep_for(1ms);

  const auto entered = Clock::now();
  flushAtExit();  // a flush run is under way: returns at once
  EXPECT_LT(Clock::now() - entered, 200ms);

  flushVarkelExitFunction();  // gives up after its 300 ms
  const auto gaveUp = Clock::now() - entered;
  EXPECT_GE(gaveUp, 300ms);
  EXPECT_LT(gaveUp, 900ms);
  EXPECT_FALSE(state().exitFlushDone.isClosed());

  testonly::setLaterCallerWait(1000ms);
  std::thread later([] { flushVarkelExitFunction(); });
  first.join();
  const auto flushed = Clock::now() - start;
  EXPECT_TRUE(state().exitFlushDone.isClosed());
  later.join();
  // It saw the flush end, then paused its whole wait once more.
  EXPECT_GE(Clock::now() - start, flushed + 1000ms - 50ms);
  EXPECT_EQ(extraRuns.load(), 1);

  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "Waiting 300ms on a previous flush to finish, caller:\n"), 1u) << err;
  EXPECT_EQ(count(err, "Waiting 1s on a previous flush to finish, caller:\n"), 1u) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("caller:\nthread \\d+ \\[running\\]:\n"))) << err;
  EXPECT_EQ(count(err, "Gave up waiting for previous flush to finish, crash information may be lacking, "
                       "please report at " + reportAddress() + "\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, "Done waiting for flushing to finish in another call, waiting another 1s to allow the first "
                       "call to execute crash reporting (mordel) and exit with the original exit code\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, "varkel.FlushWithTimeout"), 0u) << err;
}

}  // namespace
}  // namespace base::log
