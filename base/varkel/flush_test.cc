#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/toollog/toollog.h"
#include "base/varkel/varkel.h"
#include "core/sync/signal.h"

namespace base::varkel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override { testonly::resetFlushRegistry(); }
  void TearDown() override {
    testonly::setBeforeFlushTimer(nullptr);
    testonly::resetFlushRegistry();
  }

  // A handler that appends `name` to the run log.
  Handler logging(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

  std::mutex mu_;
  std::vector<std::string> ran_;
};

// Registers `h` from a function of its own, so that its name shows in the
// registration's stack text.
[[gnu::noinline]] void registerFromHelper(Handler h) { OnFlush(std::move(h)); }

TEST_F(FlushTest, FlushRunsLastRegisteredFirstAndRepeatsDuplicates) {
  Flush();  // nothing registered: returns at once
  Handler twice = logging("twice");
  OnFlush(logging("a"));
  OnFlush(twice);
  OnFlush(logging("b"));
  OnFlush(twice);
  Flush();
  EXPECT_EQ(ran(), (std::vector<std::string>{"twice", "b", "twice", "a"}));
  EXPECT_FALSE(IsFlushing());
}

TEST_F(FlushTest, AHandlerRegisteredDuringARunWaitsForTheNextRun) {
  OnFlush(logging("first"));
  OnFlush([this] { OnFlush(logging("late")); });
  Flush();
  EXPECT_EQ(ran(), (std::vector<std::string>{"first"}));
  Flush();
  EXPECT_EQ(ran(), (std::vector<std::string>{"first", "late", "first"}));
}

TEST_F(FlushTest, FlushWithTimeoutRunsEveryHandlerWithinItsBudget) {
  FlushResult empty = FlushWithTimeout(1s);
  EXPECT_TRUE(empty.error.ok());
  EXPECT_TRUE(empty.done->waitFor(5s));

  OnFlush(logging("a"));
  OnFlush(logging("b"));
  FlushResult r = FlushWithTimeout(10s);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_TRUE(r.done->waitFor(5s));
  EXPECT_EQ(ran(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(FlushTest, TimeOutReportsFinishedAndRunningHandlersAndStopsTheRun) {
  core::Signal release;
  OnFlush(logging("never"));                   // position 0
  registerFromHelper([&] { release.wait(); });  // position 1: hangs
  OnFlush([] { std::this_thread::sleep_for(120ms); });  // position 2

  const auto start = Clock::now();
  FlushResult r = FlushWithTimeout(400ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(r.error.ok());
  const std::string& m = r.error.message();
  EXPECT_TRUE(m.starts_with("varkel.FlushWithTimeout: timed out, executing flush handlers exceeded 400ms "
                            "(1 flushers remaining), profile:\nflusher 2 took "))
      << m;
  // "took" counts from the call's start, "is taking" from the last finish.
  std::smatch d;
  ASSERT_TRUE(std::regex_search(m, d, std::regex("flusher 2 took ([0-9.]+)ms, source:\nthread ")));
  EXPECT_GE(std::stod(d[1]), 120.0);
  ASSERT_TRUE(std::regex_search(m, d, std::regex("\nflusher 1 is taking ([0-9.]+)ms, source:\nthread ")));
  EXPECT_GE(std::stod(d[1]), 400.0 - 120.0 - 50.0);
  EXPECT_LT(std::stod(d[1]), 400.0);
  // Each source is the stack of the registration, OnFlush's caller in it.
  EXPECT_NE(m.find("registerFromHelper"), std::string::npos) << m;
  EXPECT_EQ(m.find("flusher 0"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("\n\n")) << m;

  EXPECT_TRUE(IsFlushing());
  EXPECT_FALSE(r.done->isClosed());
  release.close();
  EXPECT_TRUE(r.done->waitFor(5s));
  EXPECT_FALSE(IsFlushing());
  // The deadline had passed when the stuck handler returned: nothing more ran.
  EXPECT_TRUE(ran().empty());
}

TEST_F(FlushTest, RunEndedBetweenDeadlineAndTimerIsStillATimeOut) {
  OnFlush(logging("never"));  // position 0
  OnFlush([] { std::this_thread::sleep_for(150ms); });  // position 1, ends after the deadline
  // Hold the timer back until the run has ended, as a late timer would.
  testonly::setBeforeFlushTimer([] { std::this_thread::sleep_for(400ms); });
  FlushResult r = FlushWithTimeout(50ms);
  EXPECT_TRUE(r.done->isClosed());
  ASSERT_FALSE(r.error.ok());
  const std::string& m = r.error.message();
  EXPECT_TRUE(m.starts_with("varkel.FlushWithTimeout: timed out, executing flush handlers exceeded 50ms "
                            "(1 flushers remaining), profile:\nflusher 1 took "))
      << m;
  EXPECT_EQ(m.find("is taking"), std::string::npos) << m;
  EXPECT_TRUE(ran().empty());
}

TEST_F(FlushTest, WaitForTheRunLockCountsAgainstTheBudget) {
  core::Signal release, entered;
  OnFlush([&] {
    entered.close();
    release.wait();
  });
  std::thread other([] { Flush(); });
  entered.wait();
  EXPECT_TRUE(IsFlushing());

  OnFlush(logging("a"));
  FlushResult r = FlushWithTimeout(100ms);
  ASSERT_FALSE(r.error.ok());
  // No handler of this run has even started: only the last one shows, as
  // taking since the call's start.
  const std::string& m = r.error.message();
  EXPECT_TRUE(m.starts_with("varkel.FlushWithTimeout: timed out, executing flush handlers exceeded 100ms "
                            "(1 flushers remaining), profile:\nflusher 1 is taking "))
      << m;
  EXPECT_EQ(m.find("took"), std::string::npos) << m;
  release.close();
  other.join();
  EXPECT_TRUE(r.done->waitFor(5s));
}

}  // namespace
}  // namespace base::varkel

namespace base::varkel {
namespace {

[[gnu::noinline]] void registerHookHere() {
  RegisterInit([] {});
}

TEST(StartUpHooksTest, HooksAreKeptWithTheirRegistrarAndNeverRun) {
  Init();
  registerHookHere();
  const std::vector<initFunc>& hooks = testonly::initFuncs();
  ASSERT_EQ(hooks.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(hooks[i].caller.has_value());
    EXPECT_EQ(hooks[i].caller->function, "varkel3/base/varkel.Init");
    EXPECT_EQ(hooks[i].caller->file, "base/varkel/varkel.cc");
  }
  auto* second = hooks[1].f.target<void (*)()>();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, &toollog::Init);
  ASSERT_TRUE(hooks[2].caller.has_value());
  EXPECT_EQ(hooks[2].caller->function, "varkel3/base/varkel.registerHookHere");
  EXPECT_FALSE(Initialized());
}

}  // namespace
}  // namespace base::varkel
