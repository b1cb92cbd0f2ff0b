/*
 * Checks the exit path from outside: each death test runs its block in a child process, then
 * matches the child's exit status and its whole standard error against an anchored pattern.
 */
#include "platform/exit.h"

#include <gtest/gtest.h>

#include <string_view>

#include "platform/console.h"

namespace platform {
namespace {

class ExitDeathTest : public ::testing::Test {
 protected:
  // Each death test starts the test binary afresh, so the once-only slots
  // start empty in every one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(std::string_view text) { (void)writeStandardError(text); }

TEST_F(ExitDeathTest, StopWritesTheMessageAndEndsWithStatus2) {
  EXPECT_EXIT(stop("flag v redefined: x"), ::testing::ExitedWithCode(2), "^flag v redefined: x\n$");
}

TEST_F(ExitDeathTest, FillingTheExitFunctionSlotTwiceStops) {
  // The second registration writes its message before the hook runs, and the hook then finds the
  // first function still in the slot.
  EXPECT_EXIT(
      {
        VarkelRegisterExitFunction([] { say("first\n"); });
        addExitHook([](int) { registeredExitFunction()(); });
        VarkelRegisterExitFunction([] { say("second\n"); });
      },
      ::testing::ExitedWithCode(2), "^VarkelRegisterExitFunction called more than once\nfirst\n$");
}

TEST_F(ExitDeathTest, HooksRunLastAddedFirstOnceEachAndSkipOnFailure) {
  // With status 3 the third hook runs first and writes c, the hook it adds is next off the list
  // and writes d, the second is skipped, and the first writes a.
  EXPECT_EXIT(
      {
        addExitHook([](int) { say("a"); });
        addExitHook([](int) { say("b"); }, false);
        addExitHook([](int status) {
          say(status == 3 ? "c" : "?");
          addExitHook([](int) { say("d"); });
        });
        exitProcess(3);
      },
      ::testing::ExitedWithCode(3), "^cda$");
}

TEST_F(ExitDeathTest, AnExitFromWithinAHookIsAFatalError) {
  EXPECT_EXIT(
      {
        addExitHook([](int) { say("never"); });
        addExitHook([](int) { exitProcess(5); });
        exitProcess(0);
      },
      ::testing::ExitedWithCode(2), "^fatal error: exit hook invoked exit\n$");
}

// The slot is filled only in the death tests' child processes, so here it is still null.
TEST(ExitFunctionSlot, IsEmptyUntilFilled) { EXPECT_FALSE(registeredExitFunction()); }

}  // namespace
}  // namespace platform
